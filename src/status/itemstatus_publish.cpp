// Publishing item status records on the bus: one item at each change of
// its state, all items of the thread on request.
//
// Records are posted to the thread's channel under the item's address as
// their key. A state record is made from the item only when it leaves (the
// bus channel sends after each loop turn, and holds records back while the
// bus reads more slowly than we write), so that the records of an item
// that changes again before then are encoded once, from its latest state;
// before the item's record is freed, a state record still waiting is made
// (pcpc_item_status_settle). Records that must reach every receiver are
// encoded at once and posted to be kept: an outcome or error state (it
// carries the result) and the last record of an item that is being
// disposed.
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

int encode(const pcpitem *item, int as_error, const char *desc, void *buf, size_t size) {
  pcpitemstatus status{};
  status.desc = const_cast<char *>(desc);
  pcpc_item_status_fill_fields(item, as_error, &status);
  return pcpitemstatus_encode(&status, buf, size);
}

// Encodes the item's record into buf; its length, negative when it does
// not fit. The record carries the description up to its end or desclen.
int encode_record(const pcpitem *item, int as_error, void *buf, size_t size) {
  const pcpc_item_extra &x = pcpc_extra(item);
  size_t len = x.desc ? strnlen(x.desc, x.desclen) : 0;
  if (len < DESC_ON_STACK) {
    char desc[DESC_ON_STACK];
    if (len) std::memcpy(desc, x.desc, len);
    desc[len] = '\0';
    return encode(item, as_error, desc, buf, size);
  }
  auto *desc = static_cast<char *>(zv_malloc(len + 1));
  if (!desc) {
    errmsg("pcpc_item_publish_status: %s: description not copied", pcpc_item_name(item));
    return encode(item, as_error, "", buf, size);
  }
  std::memcpy(desc, x.desc, len);
  desc[len] = '\0';
  int r = encode(item, as_error, desc, buf, size);
  zv_free(desc);
  return r;
}

// The channel's maker of a state record: the key is the item.
int make_state_record(uintptr_t key, void *buf, size_t size) {
  return encode_record(reinterpret_cast<const pcpitem *>(key), 0, buf, size);
}

}  // namespace

void pcpc_item_publish_status(pcpitem *item, int as_error) {
  libpcp_state *state = libpcp_get_state();
  if (!item || !state || !state->ipc) return;
  const auto key = reinterpret_cast<uintptr_t>(item);
  if (!must_keep(item, as_error)) {
    zelipc_event_post_made(state->ipc, STATUS_EVENT, key, make_state_record);
    return;
  }
  unsigned char buf[PCPITEMSTATUS_BUFSIZE];
  int len = encode_record(item, as_error, buf, sizeof buf);
  if (len < 0) return;
  zelipc_event_post(state->ipc, STATUS_EVENT, key, ZELIPC_POST_KEEP, buf, static_cast<size_t>(len));
}

void pcpc_item_status_settle(const pcpitem *item) {
  // Looks into the thread's channels without the library state, which is
  // gone already when the thread's end releases the netlink items.
  zelipc_event_settle(reinterpret_cast<uintptr_t>(item));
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
