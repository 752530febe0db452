// Reports and diagnostics: the report of an item and of a context, the
// result-code texts, the trace ring, the debug categories, the command
// "show pcpinfo" and the dump file (reports/diag.h). This folder may call
// items/ and core/.
#pragma once

#include "core/records.h"

// Appends one entry to the process's trace ring "pcp" (8192 bytes),
// creating the ring on first use; the entry is dropped when the ring
// can't be created (the next append tries again).
void pcpc_trace_add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
