// The transport's doubly linked item list with a tail pointer, and its
// nonce index.
//
// The index is a hash table of the items by nonce, chained through
// pcpitem::index_next and made once the list holds kBuildAt items (a short
// list is searched as fast). Several items may share a nonce (a nonce can
// be set by the caller), so a lookup takes, of the items of its chain that
// match, the one appended first: list_seq numbers the items in list order.
// Without memory for a table the list is searched, so no item is ever out
// of reach; without memory to grow one, the smaller table stays in use.
#include "items/item_list.h"

#include <cstring>

#include "items/item.h"

namespace {

constexpr uint32_t kBuildAt = 32;     // a table is made at this many items
constexpr uint32_t kFreeBelow = 16;   // and given up below this many
constexpr uint32_t kMinBuckets = 64;  // smallest table
constexpr uint32_t kMaxBuckets = 1u << 30;

uint32_t mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

uint32_t nonce_hash(const uint32_t nonce[3]) {
  return mix(nonce[0] ^ mix(nonce[1] ^ mix(nonce[2] ^ 0x9e3779b9u)));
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

// The smallest power of two from kMinBuckets on that is at least n.
uint32_t buckets_for(uint32_t n) {
  uint32_t nb = kMinBuckets;
  while (nb < n && nb < kMaxBuckets) nb <<= 1;
  return nb;
}

void chain_link(pcpc_item_index &x, pcpitem *item) {
  item->index_hash = nonce_hash(item->nonce);
  pcpitem **bucket = &x.buckets[item->index_hash & (x.nbuckets - 1)];
  item->index_next = *bucket;
  *bucket = item;
}

// By the hash the item was indexed with, so that a chain is found even if
// the nonce was written behind the list's back.
void chain_unlink(pcpc_item_index &x, pcpitem *item) {
  for (pcpitem **p = &x.buckets[item->index_hash & (x.nbuckets - 1)]; *p != nullptr; p = &(*p)->index_next) {
    if (*p != item) continue;
    *p = item->index_next;
    break;
  }
  item->index_next = nullptr;
}

void drop_table(pcpc_item_index &x) {
  zv_free(x.buckets);
  x.buckets = nullptr;
  x.nbuckets = 0;
  x.resize_at = 0;
}

// A table of nb chains indexing the whole list, in place of the old one.
// False (the old one kept) when there is no memory for it.
bool rebuild(pcpc_transport *transport, uint32_t nb) {
  pcpc_item_index &x = transport->index;
  auto **buckets = static_cast<pcpitem **>(zv_calloc(nb, sizeof(pcpitem *)));
  if (buckets == nullptr) return false;
  zv_free(x.buckets);
  x.buckets = buckets;
  x.nbuckets = nb;
  x.resize_at = nb < kMaxBuckets ? nb + 1 : UINT32_MAX;
  for (pcpitem *p = transport->items; p != nullptr; p = p->next) chain_link(x, p);
  return true;
}

// The list grew to resize_at items: a first table, or one twice as large.
void grow(pcpc_transport *transport) {
  pcpc_item_index &x = transport->index;
  const uint32_t nb = x.buckets != nullptr ? x.nbuckets * 2 : buckets_for(x.count);
  if (rebuild(transport, nb)) return;
  // Tried again when the list has doubled.
  x.resize_at = x.count < UINT32_MAX / 2 ? x.count * 2 : UINT32_MAX;
  if (x.failure_logged) return;
  x.failure_logged = 1;
  if (x.buckets == nullptr)
    errmsg("pcpc_item_list_append: nonce index for %u items: malloc() failed, the list is searched", x.count);
  else
    errmsg("pcpc_item_list_append: nonce index for %u items: malloc() failed, it keeps %u buckets", x.count,
           x.nbuckets);
}

// The list shrank: a table that is much too large is made smaller (kept
// when there is no memory for the smaller one), a short list has none.
void shrink(pcpc_transport *transport) {
  pcpc_item_index &x = transport->index;
  if (x.count < kFreeBelow) {
    drop_table(x);
  } else if (x.nbuckets > kMinBuckets && x.count < x.nbuckets / 8) {
    rebuild(transport, buckets_for(x.count * 2));
  }
}

// list_seq is about to wrap: the items are numbered again from 0.
void renumber(pcpc_transport *transport) {
  uint32_t seq = 0;
  for (pcpitem *p = transport->items; p != nullptr; p = p->next) p->list_seq = seq++;
  transport->index.next_seq = seq;
}

}  // namespace

void pcpc_item_list_append(pcpc_transport *transport, pcpitem *item) {
  if (item->list != nullptr) {
    bugmsg("pcpc_item_list_append: %s: already in a list", pcpc_item_name(item));
    return;
  }
  pcpc_item_index &x = transport->index;
  if (x.next_seq == UINT32_MAX) renumber(transport);
  item->next = nullptr;
  item->prev = transport->items_tail;
  if (transport->items == nullptr)
    transport->items = item;
  else
    transport->items_tail->next = item;
  transport->items_tail = item;
  item->list = transport;
  item->list_seq = x.next_seq++;
  ++x.count;
  if (x.buckets != nullptr) chain_link(x, item);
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
  if (x.buckets != nullptr) chain_unlink(x, item);
  item->prev = nullptr;
  item->list = nullptr;
  --x.count;
  if (x.buckets != nullptr) shrink(transport);
  if (x.count == 0) x.next_seq = 0;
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
  if (x.buckets == nullptr) return;
  pcpitem *const *bucket = &x.buckets[nonce_hash(nonce) & (x.nbuckets - 1)];
  if (!near)
    __builtin_prefetch(bucket);
  else if (const pcpitem *p = *bucket)
    prefetch_item(p);
}

pcpitem *pcpc_item_list_find_nonce(const pcpc_transport *transport, const uint32_t nonce[3], pcpc_item_match match,
                                   const void *arg) {
  const pcpc_item_index &x = transport->index;
  if (x.buckets == nullptr) {
    for (pcpitem *p = transport->items; p != nullptr; p = p->next)
      if (same_nonce(p, nonce) && match(p, arg)) return p;
    return nullptr;
  }
  const uint32_t hash = nonce_hash(nonce);
  pcpitem *first = nullptr;
  for (pcpitem *p = x.buckets[hash & (x.nbuckets - 1)]; p != nullptr; p = p->index_next) {
    if (p->index_hash != hash || !same_nonce(p, nonce)) continue;
    if (first != nullptr && p->list_seq > first->list_seq) continue;
    if (match(p, arg)) first = p;
  }
  return first;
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
    p->index_next = nullptr;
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
  x.next_seq = 0;
  return head;
}

void pcpc_item_list_set_nonce(pcpitem *item, const uint32_t nonce[3]) {
  pcpc_transport *transport = item->list;
  const bool indexed = transport != nullptr && transport->index.buckets != nullptr;
  if (indexed) chain_unlink(transport->index, item);
  std::memcpy(item->nonce, nonce, sizeof item->nonce);
  if (indexed) chain_link(transport->index, item);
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
