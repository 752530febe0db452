// Setting the thread's library up and taking it down again in two steps.
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "csock_pcp/update.h"
#include "items/groups.h"
#include "items/item.h"
#include "library/library.h"
#include "lifecycle/lifecycle.h"
#include "reports/diag.h"
#include "serverlist/serverlist.h"
#include "status/itemstatus.h"

namespace {

int delete_step(pcpitem *item, void *) {
  pcpc_item_delete(item);
  return 0;
}

}  // namespace

int libpcp_init(unsigned max_lifetime) {
  libpcp_debug_handle();
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) {
    errmsg("libpcp_init: no memory for the library state");
    return -1;
  }
  if (st->initialized) {
    errmsg("libpcp_init() called again, please check source code !!!!!");
    return 0;
  }
  // Without its event loop (no descriptors left) the thread can have no
  // channel and no context: a failure the caller may retry.
  if (zvrt_loop_ready() != 0) {
    syserror("libpcp_init: no event loop");
    return -1;
  }
  st->max_lifetime = max_lifetime;
  if (libpcp_ensure_ipc() != nullptr) libpcp_register_serverlist_notifier(st);
  if (zelipc *ipc = libpcp_ensure_ipc()) zelipc_event_register_notifier(ipc, "libpcp_dump", libpcp_dump_event, nullptr);
  if (zelipc *ipc = libpcp_ensure_ipc())
    zelipc_event_register_notifier(ipc, "libpcp_send_itemstatus", libpcp_send_all_itemstatus, nullptr);
  aicmd_register_library(&libpcp_cmdtable);
  st->initialized = 1;
  return libpcp_load_serverlist();
}

int libpcp_init_called(void) {
  libpcp_state *st = libpcp_get_state();
  return st != nullptr ? static_cast<int>(st->initialized) : 0;
}

void libpcp_prepare_exit(void) {
  libpcp_debug_handle();
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  if (st->exit_started == 0) st->exit_started = static_cast<uint32_t>(ctimer_elapsedsecs());
  // From now on a changed server list no longer rebuilds the contexts.
  libpcp_unregister_serverlist_notifier(st);
  libpcp_stop_reload(st);
  pcpc_walk_items(st->ctx_v4, delete_step, nullptr);
  pcpc_walk_items(st->ctx_v6, delete_step, nullptr);
}

int libpcp_all_items_gone(void) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return 1;
  // After 5 seconds of shutdown the items count as gone, whatever remains.
  if (st->exit_started != 0 && st->exit_started + 5 <= static_cast<uint32_t>(ctimer_elapsedsecs())) return 1;
  if (pcpc_ctx_has_items(st->ctx_v4)) return 0;
  if (st->ctx_v6 != nullptr) return pcpc_ctx_has_items(st->ctx_v6) ? 0 : 1;
  return 1;
}

void libpcp_exit(void) {
  libpcp_debug_handle();
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  for (libpcp_cbnode *n = st->ctx_notify_cbs, *next; n != nullptr; n = next) {
    next = n->next;
    zv_free(n);
  }
  st->ctx_notify_cbs = nullptr;
  for (pcpc_ctx **slot : {&st->ctx_v4, &st->ctx_v6}) {
    if (*slot == nullptr) continue;
    if (st->exit_started == 0) pcpc_walk_items(*slot, delete_step, nullptr);
    pcpc_ctx *ctx = *slot;
    *slot = nullptr;
    pcpc_destroy(ctx);
  }
  libpcp_stop_reload(st);
  libpcp_exit_zelipc();
  libpcp_free_groups(st);
  aicmd_unregister_library(&libpcp_cmdtable);
  st->initialized = 0;
}

void libpcp_exit_zelipc(void) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr || st->ipc == nullptr) return;
  libpcp_debug_handle();
  libpcp_unregister_serverlist_notifier(st);
  zelipc_event_unregister_notifier(st->ipc, "libpcp_dump");
  zelipc_event_unregister_notifier(st->ipc, "libpcp_send_itemstatus");
  while (libpcp_cbnode *first = st->itemstatus_cbs) {
    libpcp_unregister_itemstatus_event(reinterpret_cast<libpcp_itemstatus_cb>(first->callback));
    if (st->itemstatus_cbs == first) {
      errmsg("libpcp_unregister_all_itemstatus_events: failed");
      break;
    }
  }
  zelipc_destroy(st->ipc);
  st->ipc = nullptr;
}

void libpcp_free_groups(libpcp_state *st) {
  pcpcsock_forget_groups(st);
  for (pcpc_group *&bucket : st->groups) {
    while (pcpc_group *group = bucket) {
      bucket = group->next;
      pcpc_group_release(group);
    }
  }
}
