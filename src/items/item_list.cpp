// The transport's doubly linked item list with a tail pointer, and its
// nonce index.
//
// The index is an open-addressing table with linear probing, made once
// the list holds kBuildAt items (a short list is searched as fast). Each
// slot holds the nonce's hash (0: empty) and the item, in two arrays of
// one block: a lookup reads hashes until one matches and then only that
// slot's item, so it touches no other item. An item keeps nothing of the
// index; its slot is found again from its nonce.
//
// Several items may share a nonce (a caller can set one), and a lookup
// takes, of those that match, the one appended first. The table keeps the
// items of one nonce in list order along their probe sequence, so the
// first match found is that one:
// - an appended item is the newest and takes the first empty slot;
// - removal shifts the entries behind the hole back (never past their
//   home slot), which keeps their order;
// - a new table takes the old one's entries in probe order, starting
//   after an empty slot so that no cluster is split where it wraps round;
// - an item given a nonce that older or newer items have is placed
//   between them, found by walking the list from it.
//
// A slot's place is the hash scaled to the table's size, so the table
// grows by half (not doubling) and keeps at most 3/4 of its slots full.
// Without memory for a table the list is searched, so no item is ever out
// of reach; without memory to grow one, the smaller table stays in use
// until it is full.
#include "items/item_list.h"

#include <cstring>

#include "items/item.h"

namespace {

constexpr uint32_t kBuildAt = 32;    // a table is made at this many items
constexpr uint32_t kFreeBelow = 16;  // and given up below this many
constexpr uint32_t kMinSlots = 64;   // smallest table
constexpr uint32_t kMaxSlots = 1u << 31;

uint32_t mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// Never 0, which marks an empty slot.
uint32_t nonce_hash(const uint32_t nonce[3]) {
  const uint32_t h = mix(nonce[0] ^ mix(nonce[1] ^ mix(nonce[2] ^ 0x9e3779b9u)));
  return h != 0 ? h : 1;
}

// The whole record into the cache: an answer and a request read and write
// all over it.
void prefetch_item(const pcpitem *item) {
  const char *at = reinterpret_cast<const char *>(item);
  for (size_t off = 0; off < sizeof(pcpitem); off += 64) __builtin_prefetch(at + off, 1);
}

bool same_nonce(const pcpitem *item, const uint32_t nonce[3]) {
  return std::memcmp(item->nonce, nonce, sizeof item->nonce) == 0;
}

uint32_t resize_at(const pcpc_item_index &x) {
  return x.resize_at != 0 ? x.resize_at : kBuildAt;
}

// The slot a hash is placed at first.
uint32_t home(uint32_t nslots, uint32_t hash) {
  return uint32_t((uint64_t(hash) * nslots) >> 32);
}

uint32_t after(uint32_t nslots, uint32_t i) {
  return i + 1 < nslots ? i + 1 : 0;
}

// The count at which a table of n slots is 3/4 full.
uint32_t full_at(uint32_t n) {
  return uint32_t(uint64_t(n) * 3 / 4) + 1;
}

// Slots for n items: at least kMinSlots, n at most half of them.
uint32_t slots_for(uint32_t n) {
  const uint64_t want = uint64_t(n) * 2;
  if (want < kMinSlots) return kMinSlots;
  return want < kMaxSlots ? uint32_t(want) : kMaxSlots;
}

// Enters the item at the first empty slot from its hash's home.
void place(pcpc_item_index &x, pcpitem *item, uint32_t hash) {
  uint32_t i = home(x.nslots, hash);
  while (x.hashes[i] != 0) i = after(x.nslots, i);
  x.hashes[i] = hash;
  x.slots[i] = item;
}

// The slot that holds the item, or nslots. By its nonce's hash; failing
// that (the nonce was written behind the list's back) by a search of the
// whole table.
uint32_t slot_of(const pcpc_item_index &x, const pcpitem *item) {
  const uint32_t hash = nonce_hash(item->nonce);
  for (uint32_t i = home(x.nslots, hash); x.hashes[i] != 0; i = after(x.nslots, i))
    if (x.slots[i] == item) return i;
  for (uint32_t i = 0; i < x.nslots; ++i)
    if (x.hashes[i] != 0 && x.slots[i] == item) return i;
  return x.nslots;
}

// Empties slot `hole` and moves back each entry behind it whose home is
// not between the hole and the entry, so that every entry stays reachable
// from its home without an empty slot in between.
void vacate(pcpc_item_index &x, uint32_t hole) {
  for (uint32_t i = after(x.nslots, hole); x.hashes[i] != 0; i = after(x.nslots, i)) {
    const uint32_t h = home(x.nslots, x.hashes[i]);
    const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (stays) continue;
    x.hashes[hole] = x.hashes[i];
    x.slots[hole] = x.slots[i];
    hole = i;
  }
  x.hashes[hole] = 0;
  x.slots[hole] = nullptr;
}

// True when the probe sequence of the hash holds an item with this nonce.
bool holds_nonce(const pcpc_item_index &x, uint32_t hash, const uint32_t nonce[3]) {
  for (uint32_t i = home(x.nslots, hash); x.hashes[i] != 0; i = after(x.nslots, i))
    if (x.hashes[i] == hash && same_nonce(x.slots[i], nonce)) return true;
  return false;
}

// Of the other items with the item's nonce, the one next to it in the
// list, before (*later false) or after it (*later true); null when it has
// none. Walks both ways at once, so it stops at the nearer one.
const pcpitem *list_neighbour(const pcpitem *item, bool *later) {
  const pcpitem *back = item->prev;
  const pcpitem *ahead = item->next;
  while (back != nullptr || ahead != nullptr) {
    if (ahead != nullptr) {
      if (same_nonce(ahead, item->nonce)) {
        *later = true;
        return ahead;
      }
      ahead = ahead->next;
    }
    if (back != nullptr) {
      if (same_nonce(back, item->nonce)) {
        *later = false;
        return back;
      }
      back = back->prev;
    }
  }
  return nullptr;
}

// Enters an item of the list that may not be its nonce's newest: among
// the entries with its nonce it goes where the list has it, and those
// behind it move up one place each (to the next of their own entries, the
// last to the first empty slot).
void place_in_order(pcpc_item_index &x, pcpitem *item) {
  const uint32_t hash = nonce_hash(item->nonce);
  bool later = false;
  const pcpitem *mate = holds_nonce(x, hash, item->nonce) ? list_neighbour(item, &later) : nullptr;
  uint32_t i = home(x.nslots, hash);
  if (mate != nullptr) {
    // To the slot of the mate (later) or past it (earlier); from the home
    // when the mate is not on the way (its nonce was written behind the
    // list's back).
    uint32_t at = i;
    while (x.hashes[at] != 0 && x.slots[at] != mate) at = after(x.nslots, at);
    if (x.hashes[at] != 0) i = later ? at : after(x.nslots, at);
  }
  pcpitem *carried = item;
  for (;; i = after(x.nslots, i)) {
    if (x.hashes[i] == 0) {
      x.hashes[i] = hash;
      x.slots[i] = carried;
      return;
    }
    if (x.hashes[i] == hash && same_nonce(x.slots[i], item->nonce)) {
      pcpitem *const next = x.slots[i];
      x.slots[i] = carried;
      carried = next;
    }
  }
}

void drop_table(pcpc_item_index &x) {
  zv_free(x.slots);
  x.slots = nullptr;
  x.hashes = nullptr;
  x.nslots = 0;
  x.resize_at = 0;
}

// A table of n empty slots: the item pointers, then the hashes.
bool make_table(pcpc_item_index &x, uint32_t n) {
  void *block = zv_calloc(n, sizeof(pcpitem *) + sizeof(uint32_t));
  if (block == nullptr) return false;
  x.slots = static_cast<pcpitem **>(block);
  x.hashes = reinterpret_cast<uint32_t *>(x.slots + n);
  x.nslots = n;
  x.resize_at = n < kMaxSlots ? full_at(n) : UINT32_MAX;
  return true;
}

// A table of n slots in place of the old one, with the old one's entries
// in their order, or, without an old one, the list's items in list order;
// no item record is read when there is an old one. False (the old one
// kept) when there is no memory for it.
bool rebuild(pcpc_transport *transport, uint32_t n) {
  pcpc_item_index &x = transport->index;
  pcpc_item_index old = x;
  if (!make_table(x, n)) {
    x = old;
    return false;
  }
  if (old.slots == nullptr) {
    for (pcpitem *p = transport->items; p != nullptr; p = p->next) place(x, p, nonce_hash(p->nonce));
    return true;
  }
  uint32_t start = 0;
  while (old.hashes[start] != 0) ++start;  // there is an empty slot
  for (uint32_t k = 0, i = start; k < old.nslots; ++k, i = after(old.nslots, i))
    if (old.hashes[i] != 0) place(x, old.slots[i], old.hashes[i]);
  zv_free(old.slots);
  return true;
}

// The list grew to resize_at items: a first table, or one half as large
// again.
void grow(pcpc_transport *transport) {
  pcpc_item_index &x = transport->index;
  uint32_t n = slots_for(x.count);
  if (x.slots != nullptr && x.nslots < kMaxSlots) {
    const uint64_t larger = uint64_t(x.nslots) + x.nslots / 2;
    if (larger > n) n = larger < kMaxSlots ? uint32_t(larger) : kMaxSlots;
  }
  if (rebuild(transport, n)) return;
  if (x.slots == nullptr) {
    // Tried again when the list has doubled.
    x.resize_at = x.count < UINT32_MAX / 2 ? x.count * 2 : UINT32_MAX;
  } else if (x.nslots - x.count > 1) {
    // Tried again halfway to full; one slot always stays empty.
    x.resize_at = x.count + (x.nslots - x.count) / 2;
  } else {
    // Full: the list is searched until a table can be made again.
    drop_table(x);
    x.resize_at = x.count < UINT32_MAX / 2 ? x.count * 2 : UINT32_MAX;
    errmsg("pcpc_item_list_append: nonce index for %u items: malloc() failed, the table is full, the list is searched",
           x.count);
    return;
  }
  if (x.failure_logged) return;
  x.failure_logged = 1;
  if (x.slots == nullptr)
    errmsg("pcpc_item_list_append: nonce index for %u items: malloc() failed, the list is searched", x.count);
  else
    errmsg("pcpc_item_list_append: nonce index for %u items: malloc() failed, it keeps %u slots", x.count, x.nslots);
}

// The list shrank: a table that is much too large is made smaller (kept
// when there is no memory for the smaller one), a short list has none.
void shrink(pcpc_transport *transport) {
  pcpc_item_index &x = transport->index;
  if (x.count < kFreeBelow) {
    drop_table(x);
  } else if (x.nslots > kMinSlots && x.count < x.nslots / 8) {
    rebuild(transport, slots_for(x.count));
  }
}

}  // namespace

void pcpc_item_list_append(pcpc_transport *transport, pcpitem *item) {
  if (item->list != nullptr) {
    bugmsg("pcpc_item_list_append: %s: already in a list", pcpc_item_name(item));
    return;
  }
  pcpc_item_index &x = transport->index;
  item->next = nullptr;
  item->prev = transport->items_tail;
  if (transport->items == nullptr)
    transport->items = item;
  else
    transport->items_tail->next = item;
  transport->items_tail = item;
  item->list = transport;
  ++x.count;
  if (x.slots != nullptr) place(x, item, nonce_hash(item->nonce));
  if (x.count >= resize_at(x)) grow(transport);
}

bool pcpc_item_list_remove(pcpc_transport *transport, pcpitem *item) {
  if (transport == nullptr || item->list != transport) return false;
  if (item->prev != nullptr)
    item->prev->next = item->next;
  else
    transport->items = item->next;
  if (item->next != nullptr)
    item->next->prev = item->prev;
  else
    transport->items_tail = item->prev;
  pcpc_sendq_leave(transport, item);
  pcpc_item_index &x = transport->index;
  if (x.slots != nullptr) {
    const uint32_t i = slot_of(x, item);
    if (i < x.nslots) vacate(x, i);
  }
  item->prev = nullptr;
  item->list = nullptr;
  --x.count;
  if (x.slots != nullptr) shrink(transport);
  return true;
}

int pcpc_item_list_walk(pcpc_transport *transport, pcpc_walker fn, void *arg) {
  pcpitem *next;
  for (pcpitem *p = transport->items; p != nullptr; p = next) {
    next = p->next;
    int r = fn(p, arg);
    if (r != 0) return r;
  }
  return 0;
}

pcpitem *pcpc_item_list_find(const pcpc_transport *transport, pcpc_item_match match, const void *arg) {
  for (pcpitem *p = transport->items; p != nullptr; p = p->next)
    if (match(p, arg)) return p;
  return nullptr;
}

void pcpc_item_list_prefetch_nonce(const pcpc_transport *transport, const uint32_t nonce[3], bool near) {
  const pcpc_item_index &x = transport->index;
  if (x.slots == nullptr) return;
  const uint32_t hash = nonce_hash(nonce);
  uint32_t i = home(x.nslots, hash);
  if (!near) {
    __builtin_prefetch(&x.hashes[i]);
    __builtin_prefetch(&x.slots[i]);
    return;
  }
  for (; x.hashes[i] != 0; i = after(x.nslots, i)) {
    if (x.hashes[i] != hash) continue;
    prefetch_item(x.slots[i]);
    return;
  }
}

pcpitem *pcpc_item_list_find_nonce(const pcpc_transport *transport, const uint32_t nonce[3], pcpc_item_match match,
                                   const void *arg) {
  const pcpc_item_index &x = transport->index;
  if (x.slots == nullptr) {
    for (pcpitem *p = transport->items; p != nullptr; p = p->next)
      if (same_nonce(p, nonce) && match(p, arg)) return p;
    return nullptr;
  }
  const uint32_t hash = nonce_hash(nonce);
  for (uint32_t i = home(x.nslots, hash); x.hashes[i] != 0; i = after(x.nslots, i)) {
    if (x.hashes[i] != hash) continue;
    pcpitem *p = x.slots[i];
    if (same_nonce(p, nonce) && match(p, arg)) return p;
  }
  return nullptr;
}

pcpitem *pcpc_item_list_head(const pcpc_transport *transport) {
  return transport->items;
}

pcpc_transport *pcpc_item_list_of_head(const pcpitem *head) {
  if (head == nullptr || head->list == nullptr || head->list->items != head) return nullptr;
  return head->list;
}

pcpitem *pcpc_item_list_take_all(pcpc_transport *transport) {
  pcpitem *head = transport->items;
  for (pcpitem *p = head; p != nullptr; p = p->next) {
    p->prev = nullptr;
    p->list = nullptr;
    p->sendq_next = p->sendq_prev = nullptr;
    p->flow = PCPC_FLOW_NONE;
  }
  transport->sendq_head = transport->sendq_tail = nullptr;
  transport->in_flight = 0;
  transport->items = nullptr;
  transport->items_tail = nullptr;
  pcpc_item_index &x = transport->index;
  drop_table(x);
  x.count = 0;
  return head;
}

void pcpc_item_list_set_nonce(pcpitem *item, const uint32_t nonce[3]) {
  pcpc_transport *transport = item->list;
  if (transport == nullptr || transport->index.slots == nullptr) {
    std::memcpy(item->nonce, nonce, sizeof item->nonce);
    return;
  }
  pcpc_item_index &x = transport->index;
  const uint32_t i = slot_of(x, item);
  if (i < x.nslots) vacate(x, i);
  std::memcpy(item->nonce, nonce, sizeof item->nonce);
  place_in_order(x, item);
}

void pcpc_sendq_push(pcpc_transport *transport, pcpitem *item) {
  if (item->flow == PCPC_FLOW_QUEUED) return;
  pcpc_sendq_leave(transport, item);
  item->flow = PCPC_FLOW_QUEUED;
  item->sendq_next = nullptr;
  item->sendq_prev = transport->sendq_tail;
  if (transport->sendq_tail != nullptr)
    transport->sendq_tail->sendq_next = item;
  else
    transport->sendq_head = item;
  transport->sendq_tail = item;
}

pcpitem *pcpc_sendq_pop(pcpc_transport *transport) {
  pcpitem *item = transport->sendq_head;
  if (item == nullptr) return nullptr;
  // The next one leaves after an answer or two: its record is in the cache
  // by then.
  if (item->sendq_next != nullptr) prefetch_item(item->sendq_next);
  pcpc_sendq_leave(transport, item);
  return item;
}

bool pcpc_sendq_leave(pcpc_transport *transport, pcpitem *item) {
  const uint8_t flow = item->flow;
  item->flow = PCPC_FLOW_NONE;
  if (flow == PCPC_FLOW_IN_FLIGHT) {
    if (transport->in_flight > 0) --transport->in_flight;
    return true;
  }
  if (flow != PCPC_FLOW_QUEUED) return false;
  if (item->sendq_prev != nullptr)
    item->sendq_prev->sendq_next = item->sendq_next;
  else
    transport->sendq_head = item->sendq_next;
  if (item->sendq_next != nullptr)
    item->sendq_next->sendq_prev = item->sendq_prev;
  else
    transport->sendq_tail = item->sendq_prev;
  item->sendq_next = item->sendq_prev = nullptr;
  return false;
}

pcpc_transport *_pcpc_item_remove(pcpitem *item) {
  pcpc_ctx *ctx = item->ctx;
  if (!ctx) return nullptr;
  if (ctx->epoch_item == item) ctx->epoch_item = nullptr;
  if (!ctx->transport || !pcpc_item_list_remove(ctx->transport, item)) {
    bugmsg("_pcpc_item_remove: %s: not in list", pcpc_item_name(item));
    return nullptr;
  }
  item->ctx = nullptr;
  return ctx->transport;
}
