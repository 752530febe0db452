// The diagnostic command "show pcpinfo" and the dump file of a thread.
#pragma once

#include <zvrt/zvrt.h>

#include <cstddef>

#include "core/records.h"
#include "core/state.h"

// The command table registered by libpcp_init.
extern const aicmd_library libpcp_cmdtable;

// Handler of "show pcpinfo".
int libpcp_show_pcpinfo(void *arg, csock *conn);

// Handler of the event "libpcp_dump": writes the thread's dump file.
void libpcp_dump_event(zelipc *ipc, const char *event, const void *payload, size_t len, void *data);

// Prints the group list ("\nGroups: a b ...\n\n"; nothing without groups)
// through a printf-style function.
void libpcp_print_groups(const libpcp_state *st, zvrt_printf_fn out, void *arg);
