// The per-thread library state (its record is in core/records.h): the
// calling thread's state, the debug handle "pcp" and the bus channel.
#pragma once

#include <zvrt/zvrt.h>

#include "core/records.h"

// Node of the library's callback lists.
struct libpcp_cbnode {
  libpcp_cbnode *next;
  void (*callback)(void);
};

// The library state of one thread.
struct libpcp_state {
  uint32_t initialized;
  filestrlist serverlist;  // "/var/tmp/pcpserver"
  uint32_t max_lifetime;
  pcpc_ctx *ctx_v4;
  pcpc_ctx *ctx_v6;
  zelipc *ipc;
  void (*serverlist_reload)(void);
  uint32_t proxy_mode;
  uint32_t exit_started;
  pcpcsock_attachment *csock_list;
  void (*got_announce_cb)(int family);
  void (*epoch_changed_cb)(int family);
  void (*pcpserver_changed_cb)(void);
  pcpc_group *groups[LIBPCP_GROUP_BUCKETS];
  libpcp_cbnode *itemstatus_cbs;
  libpcp_cbnode *ctx_notify_cbs;
  ctransmit_runtime reload_rt;  // "libpcp_reload": a load that ran out of resources
};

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
