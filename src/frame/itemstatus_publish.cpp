// Publishing item status records on the bus: one item at each change of
// its state, all items of the thread on request.
#include "frame/itemstatus.h"
#include "frame/state.h"

void pcpc_item_publish_status(pcpitem *item, int as_error) {
  libpcp_state *state = libpcp_get_state();
  if (!item || !state || !state->ipc) return;
  pcpitemstatus *status = pcpitemstatus_getcfg();
  if (!status) return;
  pcpc_item_status_fill(item, as_error, status);
  pcpitemstatus_event_send(state->ipc, "libpcp_itemstatus", status);
  pcpitemstatus_free(status);
}

namespace {

int publish_walker(pcpitem *item, void *) {
  pcpc_item_publish_status(item, 0);
  return 0;
}

}  // namespace

void libpcp_send_all_itemstatus(zelipc *, const char *, const void *, size_t, void *) {
  libpcp_state *state = libpcp_get_state();
  if (!state) return;
  pcpc_walk_items(state->ctx_v4, publish_walker, nullptr);
  pcpc_walk_items(state->ctx_v6, publish_walker, nullptr);
}
