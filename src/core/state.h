// The per-thread library state (its record is in core/records.h): the
// calling thread's state, the debug handle "pcp" and the bus channel.
#pragma once

#include <zvrt/zvrt.h>

#include "core/records.h"

// The calling thread's library state, created zero-filled on first use;
// null only when it cannot be allocated (the next call tries again).
libpcp_state *libpcp_get_state();

// The library's debug handle "pcp", obtained on first use.
int libpcp_debug_handle();

// The thread's bus channel, opened on first need (null when no bus can be
// reached; the next call tries again).
zelipc *libpcp_ensure_ipc();

// Creates the thread slot of the state with its constructor and
// destructor, and deletes it (library load and unload).
void libpcp_state_slot_create(void *(*ctor)(), void (*dtor)(void *));
void libpcp_state_slot_delete();
