// Common output of every log line.
#pragma once

#include <cstdarg>

namespace zvrt {

// Formats and writes one line of a level (ZVRT_LOG_*): to the capture hook,
// to syslog and, when switched on, to stderr.
void log_line(int level, const char *fmt, va_list ap, const char *suffix);

}  // namespace zvrt
