// Remote-peer filters of MAP items and the version of the filter list.
#include <arpa/inet.h>

#include "items/item.h"

namespace {

// Every change of the list advances the version; 0 only ever means "never
// changed", so the counter skips it when it wraps.
void advance_filter_version(pcpitem *item) {
  if (++item->filter_version_wanted == 0) item->filter_version_wanted = 1;
}

// The stored prefix length of a filter (an IPv4 prefix of n bits is 96 + n),
// or -2 (logged) when the length is refused.
int stored_filter_prefixlen(int family, int prefixlen) {
  unsigned len = static_cast<unsigned>(prefixlen);
  if (len > 128) {
    errmsg("pcpc_map_add_filter: illegal prefixlen %d for family %s", prefixlen, family == AF_INET ? "inet" : "inet6");
    return -2;
  }
  if (family == AF_INET && len <= 32) len += 96;
  // A prefix that covers the whole address space is no filter at all.
  if ((family == AF_INET && len == 96) || (family == AF_INET6 && len == 0)) {
    errmsg("pcpc_map_add_filter: use pcpc_map_delete_all_filter");
    return -2;
  }
  return static_cast<int>(len);
}

}  // namespace

int pcpc_map_add_filter(pcpitem *item, uint16_t port, const inaddr *remote, int prefixlen) {
  if (item->opcode != PCPC_OPCODE_MAP) {
    errmsg("pcpc_map_add_filter: %s is no mapping", pcpc_item_name(item));
    return -4;
  }
  int family = remote != nullptr ? remote->family : 0;
  if (family != AF_INET && family != AF_INET6) {
    errmsg("pcpc_map_add_filter: unsupported family %d", family);
    return -3;
  }
  int stored = stored_filter_prefixlen(family, prefixlen);
  if (stored < 0) return stored;

  pcpc_filter wanted{};
  wanted.port = htons(port);
  inaddr2pcpaddr(family, remote, &wanted.addr);
  wanted.prefixlen = static_cast<uint8_t>(stored);

  for (const pcpc_filter *f = pcpc_extra(item).filters; f != nullptr; f = f->next)
    if (f->prefixlen == wanted.prefixlen && f->port == wanted.port && pcpaddr_equal(&f->addr, &wanted.addr)) return 0;
  pcpc_item_extra *x = pcpc_item_extra_make(item, nullptr);
  auto *filter = x != nullptr ? static_cast<pcpc_filter *>(zv_calloc(1, sizeof(pcpc_filter))) : nullptr;
  if (filter == nullptr) {
    errmsg("pcpc_map_add_filter: alloc failed");
    return -1;
  }
  *filter = wanted;
  pcpc_filter **tail = &x->filters;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = filter;
  advance_filter_version(item);
  return 0;
}

int pcpc_map_walk_filter(pcpitem *item, pcpc_filter_walker fn, void *arg) {
  for (const pcpc_filter *f = pcpc_extra(item).filters; f != nullptr; f = f->next) {
    inaddr addr;
    pcpaddr2inaddr(&f->addr, &addr);
    int r = fn(ntohs(f->port), &addr, f->prefixlen, arg);
    if (r != 0) return r;
  }
  return 0;
}

void pcpc_map_delete_all_filter(pcpitem *item) {
  pcpc_item_extra *x = item->extra;
  if (x == nullptr || x->filters == nullptr) return;
  for (pcpc_filter *f = x->filters, *next; f != nullptr; f = next) {
    next = f->next;
    zv_free(f);
  }
  x->filters = nullptr;
  advance_filter_version(item);
}

uint32_t pcpc_item_get_filter_version(const pcpitem *item) {
  return item->filter_version_wanted;
}

void pcpc_item_set_filter_version(pcpitem *item, uint32_t version) {
  item->filter_version_wanted = version;
}
