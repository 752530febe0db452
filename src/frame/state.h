// The per-thread library state and the frame's internal operations that
// the other subsystems use.
#pragma once

#include <zvrt/zvrt.h>

#include "core/records.h"

// The calling thread's library state, created zero-filled on first use;
// null only when it cannot be allocated (the next call tries again).
libpcp_state *libpcp_get_state();

// The process-wide item cache "pcpitem" (null when it could not be made).
slab_cache *libpcp_item_cache();

// The frame's debug handle "pcp", obtained on first use.
int libpcp_debug_handle();

// The thread's bus channel, opened on first need (null when no bus can be
// reached; the next call tries again).
zelipc *libpcp_ensure_ipc();

// Relays the contexts call with themselves: the caller's got-announce and
// epoch-changed callbacks get the context's family (2 or 10).
void libpcp_got_announce_relay(pcpc_ctx *ctx);
void libpcp_epoch_relay(pcpc_ctx *ctx);

// Calls every context notify callback, in list order, with (family, lost).
void libpcp_notify_ctx_cbs(int family, int lost);

// Takes every group off its bucket, stops its timer and frees it.
void libpcp_free_groups(libpcp_state *st);
