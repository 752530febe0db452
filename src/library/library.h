// Setting the library up and taking it down: the load and unload of the
// library, libpcp_init and libpcp_exit, the caller's settings and
// callbacks, and the thread's contexts and groups as the exported
// functions reach them.
//
// This folder may call every other folder of the library; none calls it.
#pragma once

#include "core/state.h"

// Takes every group off its bucket, stops its timer and frees it.
void libpcp_free_groups(libpcp_state *st);
