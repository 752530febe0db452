// Publishing item status records on the bus: one item at each change of
// its state, all items of the thread on request.
//
// A record is filled on the stack, encoded once and posted to the
// thread's channel under the item's address as its key, so that a newer
// record of the item replaces one still waiting (the bus channel sends
// after each loop turn, and holds records back while the bus reads more
// slowly than we write). Records that must reach every receiver are
// posted to be kept: an outcome or error state (it carries the result)
// and the last record of an item that is being disposed.
#include <zvrt/log.h>
#include <zvrt/mem.h>

#include <cstring>

#include "core/state.h"
#include "items/item.h"
#include "status/itemstatus.h"
#include "status/itemstatus_record.h"

namespace {

constexpr const char *STATUS_EVENT = "libpcp_itemstatus";
// Descriptions up to this length are copied on the stack.
constexpr size_t DESC_ON_STACK = 1024;

bool must_keep(const pcpitem *item, int as_error) {
  return as_error || item->state == PCPC_STATE_ERRORCHECK || item->state == PCPC_STATE_DELETING ||
         item->state == PCPC_STATE_FREEING;
}

void post(zelipc *ipc, const pcpitem *item, int as_error, const char *desc) {
  pcpitemstatus status{};
  status.desc = const_cast<char *>(desc);
  pcpc_item_status_fill_fields(item, as_error, &status);
  unsigned char buf[PCPITEMSTATUS_BUFSIZE];
  int len = pcpitemstatus_encode(&status, buf, sizeof buf);
  if (len < 0) return;
  zelipc_event_post(ipc, STATUS_EVENT, reinterpret_cast<uintptr_t>(item),
                    must_keep(item, as_error) ? ZELIPC_POST_KEEP : 0, buf, static_cast<size_t>(len));
}

}  // namespace

void pcpc_item_publish_status(pcpitem *item, int as_error) {
  libpcp_state *state = libpcp_get_state();
  if (!item || !state || !state->ipc) return;
  // The record carries the description up to its end or desclen.
  size_t len = item->desc ? strnlen(item->desc, item->desclen) : 0;
  if (len < DESC_ON_STACK) {
    char desc[DESC_ON_STACK];
    if (len) std::memcpy(desc, item->desc, len);
    desc[len] = '\0';
    post(state->ipc, item, as_error, desc);
    return;
  }
  auto *desc = static_cast<char *>(zv_malloc(len + 1));
  if (!desc) {
    errmsg("pcpc_item_publish_status: %s: description not copied", pcpc_item_name(item));
    post(state->ipc, item, as_error, "");
    return;
  }
  std::memcpy(desc, item->desc, len);
  desc[len] = '\0';
  post(state->ipc, item, as_error, desc);
  zv_free(desc);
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
