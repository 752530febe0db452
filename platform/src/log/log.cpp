// Log lines: one line per event, to syslog, to stderr when the host asks,
// and to the process-wide capture hook of the tests.
#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "log/emit.h"
#include "zvrt/log.h"

namespace zvrt {

namespace {

struct log_state {
  std::shared_mutex hook_mu;  // held shared while the hook runs
  zvrt_log_hook_fn hook = nullptr;
  void *hook_arg = nullptr;
  std::mutex ident_mu;
  std::string ident;
  bool syslog_open = false;
  std::atomic<bool> to_stderr{false};
};

log_state &state() {
  static auto *s = new log_state;  // lives as long as the process
  return *s;
}

int priority_of(int level) {
  switch (level) {
    case ZVRT_LOG_ERR:
    case ZVRT_LOG_BUG:
    case ZVRT_LOG_SYS:
      return LOG_ERR;
    case ZVRT_LOG_INFO:
      return LOG_INFO;
    default:
      return LOG_DEBUG;
  }
}

const char *label_of(int level) {
  switch (level) {
    case ZVRT_LOG_BUG:
      return "BUG: ";
    case ZVRT_LOG_DEBUG:
      return "debug: ";
    default:
      return "";
  }
}

}  // namespace

void log_line(int level, const char *fmt, va_list ap, const char *suffix) {
  char line[2048];
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  if (n < 0) line[0] = '\0';
  if (suffix != nullptr) {
    size_t len = std::strlen(line);
    std::snprintf(line + len, sizeof line - len, "%s", suffix);
  }
  // One event, one line.
  for (char *p = line; *p != '\0'; ++p)
    if (*p == '\n') *p = ' ';

  log_state &s = state();
  {
    std::shared_lock<std::shared_mutex> lock(s.hook_mu);
    if (s.hook != nullptr) s.hook(level, line, s.hook_arg);
  }
  std::string ident;
  {
    std::lock_guard<std::mutex> lock(s.ident_mu);
    if (s.ident.empty()) s.ident = program_invocation_short_name;
    if (!s.syslog_open) {
      openlog(s.ident.c_str(), LOG_PID, LOG_DAEMON);
      s.syslog_open = true;
    }
    ident = s.ident;
  }
  syslog(priority_of(level), "%s%s", label_of(level), line);
  if (s.to_stderr.load()) {
    std::string out = ident + ": " + label_of(level) + line + "\n";
    ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
  }
}

}  // namespace zvrt

extern "C" {

ZVRT_API void errmsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zvrt::log_line(ZVRT_LOG_ERR, fmt, ap, nullptr);
  va_end(ap);
}

ZVRT_API void bugmsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zvrt::log_line(ZVRT_LOG_BUG, fmt, ap, nullptr);
  va_end(ap);
}

ZVRT_API void syserror(const char *fmt, ...) {
  int saved = errno;
  char suffix[160];
  char buf[128];
  std::snprintf(suffix, sizeof suffix, ": %s", strerror_r(saved, buf, sizeof buf));
  va_list ap;
  va_start(ap, fmt);
  zvrt::log_line(ZVRT_LOG_SYS, fmt, ap, suffix);
  va_end(ap);
  errno = saved;
}

ZVRT_API void infomsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zvrt::log_line(ZVRT_LOG_INFO, fmt, ap, nullptr);
  va_end(ap);
}

ZVRT_API void dbgmsg(int handle, const char *fmt, ...) {
  if (!debug_enabled(handle)) return;
  va_list ap;
  va_start(ap, fmt);
  zvrt::log_line(ZVRT_LOG_DEBUG, fmt, ap, nullptr);
  va_end(ap);
}

ZVRT_API void zvrt_log_to_stderr(int on) {
  zvrt::state().to_stderr = on != 0;
}

ZVRT_API void zvrt_log_set_ident(const char *ident) {
  zvrt::log_state &s = zvrt::state();
  std::lock_guard<std::mutex> lock(s.ident_mu);
  s.ident = ident != nullptr ? ident : "";
  if (s.syslog_open) {
    closelog();
    s.syslog_open = false;
  }
}

ZVRT_API void zvrt_log_set_hook(zvrt_log_hook_fn hook, void *arg) {
  zvrt::log_state &s = zvrt::state();
  std::unique_lock<std::shared_mutex> lock(s.hook_mu);
  s.hook = hook;
  s.hook_arg = arg;
}

}  // extern "C"
