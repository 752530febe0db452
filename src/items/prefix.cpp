// Internal prefixes of MAP items: one mapping for a whole internal address
// prefix, all protocols and all ports.
#include "items/item.h"

namespace {

// A stored prefix length (IPv4 as 96 + n) back in the bits of its family.
int unstored(uint8_t len) {
  return len >= 97 ? len - 96 : len;
}

}  // namespace

int pcpc_map_set_internal_prefixlen(pcpitem *item, int prefixlen) {
  if (item->opcode != PCPC_OPCODE_MAP) {
    errmsg("pcpc_map_set_internal_prefixlen: %s is no mapping", pcpc_item_name(item));
    return -2;
  }
  if (item->protocol != 0) {
    errmsg("pcpc_map_set_internal_prefixlen: %s protocol is not 0", pcpc_item_name(item));
    return -2;
  }
  if (item->iport != 0 || item->eport != 0) {
    errmsg("pcpc_map_set_internal_prefixlen: %s iport/eport is not 0", pcpc_item_name(item));
    return -2;
  }
  bool v4 = pcpaddr_is_v4mapped(&item->iaddr);
  if (prefixlen <= 0) {
    errmsg("pcpc_map_set_internal_prefixlen: illegal prefixlen %d for family %s", prefixlen, v4 ? "inet" : "inet6");
    return -1;
  }
  int stored = prefixlen;
  if (v4) {
    if (stored <= 32) stored += 96;
    // A /32 is one address, not a prefix.
    if (stored > 127) {
      errmsg("pcpc_map_set_internal_prefixlen: illegal prefixlen %d for family %s", stored, "inet");
      return -1;
    }
  } else if (stored > 64) {
    errmsg("pcpc_map_set_internal_prefixlen: illegal prefixlen %d for family %s", stored, "inet6");
    return -1;
  }
  item->iprefixlen = static_cast<uint8_t>(stored);
  return 0;
}

int pcpc_map_get_internal_prefixlen(const pcpitem *item) {
  return unstored(item->iprefixlen);
}

int pcpc_map_get_internal_reply_prefixlen(const pcpitem *item) {
  return unstored(item->reply_prefixlen);
}

pcpitem *pcpc_map_alloc_prefix(pcpc_ctx *ctx, const inaddr *internal, int prefixlen, uint32_t lifetime, uint32_t flags,
                               pcpc_status_cb status_cb, pcpc_changed_cb changed_cb, pcpc_deleted_cb deleted_cb) {
  pcpitem *item = pcpc_map_alloc(ctx, 0, internal, 0, nullptr, 0, lifetime, flags, status_cb, changed_cb, deleted_cb);
  if (item == nullptr) return nullptr;
  if (pcpc_map_set_internal_prefixlen(item, prefixlen) != 0) {
    // Nothing was sent and nobody knows the item yet: no callback.
    pcpc_item_free(item);
    return nullptr;
  }
  return item;
}
