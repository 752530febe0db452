// Walks over the items of a context and the find functions. The item list
// belongs to the transport, which the two netlink contexts of a thread
// share: walks keep to the context's own items, finds compare whole
// 16-byte addresses, which keeps the families apart.
#include <arpa/inet.h>

#include "items/item.h"

namespace {

struct walk_filter {
  pcpc_ctx *ctx;
  bool by_group;
  pcpc_group *group;
  pcpc_walker fn;
  void *arg;
};

int filtered_step(pcpitem *item, void *arg) {
  auto *w = static_cast<walk_filter *>(arg);
  if (item->ctx != w->ctx) return 0;
  if (w->by_group && item->group != w->group) return 0;
  return w->fn(item, w->arg);
}

int walk(pcpc_ctx *ctx, bool by_group, pcpc_group *group, pcpc_walker fn, void *arg) {
  if (ctx == nullptr || ctx->transport == nullptr) return 0;
  walk_filter w{ctx, by_group, group, fn, arg};
  return pcpc_item_list_walk(ctx->transport, filtered_step, &w);
}

// The context given, else the thread's context of the family.
pcpc_ctx *context_for(pcpc_ctx *ctx, const inaddr *internal, const char *fn) {
  if (ctx != nullptr) return ctx;
  ctx = libpcp_get_ctx_for_family(internal->family);
  if (ctx == nullptr) errmsg("%s: no context found", fn);
  return ctx;
}

struct map_key {
  pcpc_group *group;  // null: any group
  unsigned protocol;
  pcpaddr iaddr;
  uint16_t iport;  // network order
  uint16_t portcount;
};

bool map_matches(const pcpitem *item, const void *arg) {
  auto *k = static_cast<const map_key *>(arg);
  return item->opcode == PCPC_OPCODE_MAP && (k->group == nullptr || item->group == k->group) &&
         item->protocol == k->protocol && item->iport == k->iport && pcpc_extra(item).portset_wanted == k->portcount &&
         item->iprefixlen == 0 && pcpaddr_equal(&item->iaddr, &k->iaddr);
}

struct prefix_key {
  pcpc_group *group;
  int prefixlen;  // stored form
  pcpaddr iaddr;
};

bool prefix_matches(const pcpitem *item, const void *arg) {
  auto *k = static_cast<const prefix_key *>(arg);
  return item->opcode == PCPC_OPCODE_MAP && (k->group == nullptr || item->group == k->group) &&
         item->iprefixlen == k->prefixlen && pcpaddr_equal(&item->iaddr, &k->iaddr);
}

struct peer_key {
  pcpaddr iaddr;
  uint16_t iport;  // network order
  pcpaddr raddr;
  uint16_t rport;  // network order
};

bool peer_matches(const pcpitem *item, const void *arg) {
  auto *k = static_cast<const peer_key *>(arg);
  return item->opcode == PCPC_OPCODE_PEER && item->iport == k->iport && pcpc_extra(item).rport == k->rport &&
         pcpaddr_equal(&item->iaddr, &k->iaddr) && pcpaddr_equal(&pcpc_extra(item).raddr, &k->raddr);
}

int first_item(pcpitem *, void *) {
  return 1;
}

}  // namespace

int pcpc_walk_items(pcpc_ctx *ctx, pcpc_walker fn, void *arg) {
  return walk(ctx, false, nullptr, fn, arg);
}

int pcpc_walk_items_of_group(pcpc_ctx *ctx, pcpc_group *group, pcpc_walker fn, void *arg) {
  return walk(ctx, true, group, fn, arg);
}

bool pcpc_ctx_has_items(pcpc_ctx *ctx) {
  return pcpc_walk_items(ctx, first_item, nullptr) != 0;
}

pcpitem *pcpc_map_find_in_group(pcpc_ctx *ctx, pcpc_group *group, unsigned protocol, const inaddr *internal,
                                uint16_t iport, uint16_t portcount) {
  if (internal == nullptr) {
    bugmsg("pcpc_map_find: need internal address");
    return nullptr;
  }
  ctx = context_for(ctx, internal, "pcpc_map_find");
  if (ctx == nullptr) return nullptr;
  // One port is no range (pcpc_map_set_portrange stores it as 0).
  map_key k{group, protocol, {}, htons(iport), portcount == 1 ? uint16_t{0} : portcount};
  inaddr2pcpaddr(internal->family, internal, &k.iaddr);
  return pcpc_item_list_find(ctx->transport, map_matches, &k);
}

pcpitem *pcpc_map_find(pcpc_ctx *ctx, unsigned protocol, const inaddr *internal, uint16_t iport, uint16_t portcount) {
  return pcpc_map_find_in_group(ctx, nullptr, protocol, internal, iport, portcount);
}

pcpitem *pcpc_map_find_prefix_in_group(pcpc_ctx *ctx, pcpc_group *group, const inaddr *internal, int prefixlen) {
  if (internal == nullptr) return nullptr;
  ctx = context_for(ctx, internal, "pcpc_map_find");
  if (ctx == nullptr) return nullptr;
  prefix_key k{group, prefixlen, {}};
  inaddr2pcpaddr(internal->family, internal, &k.iaddr);
  return pcpc_item_list_find(ctx->transport, prefix_matches, &k);
}

pcpitem *pcpc_map_find_prefix(pcpc_ctx *ctx, const inaddr *internal, int prefixlen) {
  return pcpc_map_find_prefix_in_group(ctx, nullptr, internal, prefixlen);
}

pcpitem *pcpc_peer_find(pcpc_ctx *ctx, const inaddr *internal, uint16_t iport, const inaddr *remote, uint16_t rport) {
  if (internal == nullptr) {
    bugmsg("pcpc_peer_find: need internal address");
    return nullptr;
  }
  if (remote == nullptr) return nullptr;
  ctx = context_for(ctx, internal, "pcpc_peer_find");
  if (ctx == nullptr) return nullptr;
  peer_key k{{}, htons(iport), {}, htons(rport)};
  inaddr2pcpaddr(internal->family, internal, &k.iaddr);
  inaddr2pcpaddr(remote->family, remote, &k.raddr);
  return pcpc_item_list_find(ctx->transport, peer_matches, &k);
}
