// The thread's item status callbacks and their subscription to
// "libpcp_itemstatus".
#include <zvrt/log.h>
#include <zvrt/mem.h>

#include "core/state.h"
#include "status/itemstatus.h"

namespace {

constexpr const char *STATUS_EVENT = "libpcp_itemstatus";
constexpr const char *ASK_EVENT = "libpcp_send_itemstatus";

using node_fn = void (*)(void);

node_fn as_node_fn(libpcp_itemstatus_cb cb) {
  return reinterpret_cast<node_fn>(cb);
}

bool append_node(libpcp_state *state, libpcp_itemstatus_cb cb) {
  auto *node = static_cast<libpcp_cbnode *>(zv_malloc(sizeof(libpcp_cbnode)));
  if (!node) return false;
  node->next = nullptr;
  node->callback = as_node_fn(cb);
  libpcp_cbnode **tail = &state->itemstatus_cbs;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  return true;
}

// Unlinks and frees the first node holding cb, if any.
void remove_node(libpcp_state *state, libpcp_itemstatus_cb cb) {
  for (libpcp_cbnode **link = &state->itemstatus_cbs; *link; link = &(*link)->next) {
    if ((*link)->callback == as_node_fn(cb)) {
      libpcp_cbnode *node = *link;
      *link = node->next;
      zv_free(node);
      return;
    }
  }
}

bool linked(const libpcp_state *state, const libpcp_cbnode *node) {
  for (const libpcp_cbnode *n = state->itemstatus_cbs; n; n = n->next)
    if (n == node) return true;
  return false;
}

// Asks every library user on the bus to publish all its items.
void ask_everyone(zelipc *ipc) {
  zelipc_event_send(ipc, ASK_EVENT, "", 0);
}

}  // namespace

int libpcp_register_itemstatus_event(libpcp_itemstatus_cb cb) {
  zelipc *ipc = libpcp_ensure_ipc();
  if (!cb) {
    bugmsg("libpcp_register_itemstatus_event: eventcb is NULL");
    return 0;
  }
  libpcp_state *state = libpcp_get_state();
  if (!state) return -1;
  bool first = state->itemstatus_cbs == nullptr;
  if (!append_node(state, cb)) return -1;
  if (first) {
    int r = pcpitemstatus_event_register(ipc, STATUS_EVENT, libpcp_itemstatus_dispatch);
    if (r != 0) {
      remove_node(state, cb);
      return r;
    }
  }
  ask_everyone(ipc);
  return 0;
}

void libpcp_trigger_itemstatus_event(void) {
  zelipc *ipc = libpcp_ensure_ipc();
  libpcp_state *state = libpcp_get_state();
  if (state && state->itemstatus_cbs) ask_everyone(ipc);
}

int libpcp_unregister_itemstatus_event(libpcp_itemstatus_cb cb) {
  zelipc *ipc = libpcp_ensure_ipc();
  if (!cb) {
    bugmsg("libpcp_unregister_itemstatus_event: eventcb is NULL");
    return 0;
  }
  libpcp_state *state = libpcp_get_state();
  if (!state) return -1;
  remove_node(state, cb);
  if (!state->itemstatus_cbs) return pcpitemstatus_event_unregister(ipc, STATUS_EVENT);
  return 0;
}

// Callbacks run in registration order. A callback may unregister itself or
// others: the walk goes on from the node's successor as it is after the
// call when the node is still linked, else from the successor it had
// before; it never follows a node that left the list.
void libpcp_itemstatus_dispatch(const pcpitemstatus *status) {
  libpcp_state *state = libpcp_get_state();
  if (!state) return;
  libpcp_cbnode *node = state->itemstatus_cbs;
  while (node) {
    libpcp_cbnode *next = node->next;
    reinterpret_cast<libpcp_itemstatus_cb>(node->callback)(status);
    if (linked(state, node))
      next = node->next;
    else if (next && !linked(state, next))
      next = nullptr;
    node = next;
  }
}
