// The simple setters and getters of an item. None of them sends anything
// or changes the item's state.
#include <arpa/inet.h>

#include <cstring>

#include "items/item.h"

int pcpc_item_family(const pcpitem *item) {
  if (item->ctx != nullptr) return item->ctx->family;
  return pcpaddr_is_v4mapped(&item->iaddr) ? AF_INET : AF_INET6;
}

const pcpaddr *pcpc_item_wanted_eaddr(const pcpitem *item) {
  static const pcpaddr unspecified6{};
  static const pcpaddr unspecified4 = [] {
    pcpaddr a{};
    pcpaddr_set_unspecified(AF_INET, &a);
    return a;
  }();
  if (item->extra != nullptr && item->extra->wanted_eaddr_set) return &item->extra->wanted_eaddr;
  return pcpc_item_family(item) == AF_INET ? &unspecified4 : &unspecified6;
}

bool pcpc_item_on_netlink(const pcpitem *item) {
  const pcpc_transport *t = item->ctx != nullptr ? item->ctx->transport : nullptr;
  return t != nullptr && t->ops != nullptr && t->ops->kind == PCPC_TRANSPORT_NETLINK;
}

namespace {

bool holds_mapping(const pcpitem *item) {
  return item->state == PCPC_STATE_ACTIVE || item->state == PCPC_STATE_RENEWING;
}

void write_endpoint(const pcpaddr *addr, uint16_t port_net, inaddr *addr_out, uint16_t *port_out) {
  if (addr_out != nullptr) pcpaddr2inaddr(addr, addr_out);
  if (port_out != nullptr) *port_out = ntohs(port_net);
}

}  // namespace

int pcpc_item_is_map(const pcpitem *item) {
  return item->opcode == PCPC_OPCODE_MAP ? 1 : 0;
}
int pcpc_item_is_peer(const pcpitem *item) {
  return item->opcode == PCPC_OPCODE_PEER ? 1 : 0;
}
int pcpc_item_get_protocol(const pcpitem *item) {
  return item->protocol;
}
uint32_t pcpc_item_get_wanted_lifetime(const pcpitem *item) {
  return item->wanted_lifetime;
}
uint32_t pcpc_item_get_flags(const pcpitem *item) {
  return item->cfgflags;
}
int pcpc_item_proxy_error_ignored(const pcpitem *item) {
  return item->proxy_error_ignored;
}

void pcpc_item_set_itemtype(pcpitem *item, pcpitemtype type) {
  item->itemtype = static_cast<uint8_t>(type);
}
pcpitemtype pcpc_item_get_itemtype(const pcpitem *item) {
  return static_cast<pcpitemtype>(item->itemtype);
}

void pcpc_item_set_userdata(pcpitem *item, void *data) {
  item->userdata = data;
}
void *pcpc_item_get_userdata(const pcpitem *item) {
  return item->userdata;
}
void pcpc_item_set_uniqid(pcpitem *item, uint32_t uniqid) {
  item->uniqid = uniqid;
}
uint32_t pcpc_item_get_uniqid(const pcpitem *item) {
  return item->uniqid;
}
int pcpc_item_set_sockref(pcpitem *item, void *sockref) {
  if (sockref == nullptr && item->extra == nullptr) return 0;
  pcpc_item_extra *x = pcpc_item_extra_make(item, "pcpc_item_set_sockref");
  if (x == nullptr) return -1;
  x->sockref = sockref;
  return 0;
}
void *pcpc_item_get_sockref(const pcpitem *item) {
  return pcpc_extra(item).sockref;
}

// Through the item list, whose nonce index must follow.
void pcpc_item_set_nonce(pcpitem *item, uint32_t n0, uint32_t n1, uint32_t n2) {
  const uint32_t nonce[3] = {n0, n1, n2};
  pcpc_item_list_set_nonce(item, nonce);
}

// The copy holds at most `len` bytes and never more than the text has (a
// length beyond the text's end is not read past). desclen is 16 bits wide,
// so a longer description is refused.
int pcpc_item_set_desc(pcpitem *item, const char *text, size_t len) {
  if (text == nullptr || *text == '\0') {
    if (pcpc_item_extra *x = item->extra; x != nullptr) {
      zv_free(x->desc);
      x->desc = nullptr;
      x->desclen = 0;
    }
    return 0;
  }
  const char *old = pcpc_extra(item).desc;
  if (old != nullptr && std::strcmp(old, text) == 0) return 0;
  size_t n = len == 0 ? std::strlen(text) : strnlen(text, len);
  if (n > UINT16_MAX) {
    errmsg("pcpc_item_set_desc: %s: description of %zu bytes too long", pcpc_item_name(item), n);
    return -1;
  }
  pcpc_item_extra *x = pcpc_item_extra_make(item, "pcpc_item_set_desc");
  if (x == nullptr) return -1;
  auto *copy = static_cast<char *>(zv_malloc(n + 1));
  if (copy == nullptr) return -1;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  zv_free(x->desc);
  x->desc = copy;
  x->desclen = static_cast<uint16_t>(n);
  return 0;
}

const char *pcpc_item_get_desc(const pcpitem *item) {
  const char *desc = pcpc_extra(item).desc;
  return desc != nullptr ? desc : "<no desc>";
}

int pcpc_item_set_caddr(pcpitem *item, const inaddr *addr) {
  pcpc_item_extra *x = pcpc_item_extra_make(item, "pcpc_item_set_caddr");
  if (x == nullptr) return -1;
  if (inaddr2pcpaddr(pcpc_item_family(item), addr, &x->caddr) != 0) {
    errmsg("pcpc_item_set_caddr: family mismatch");
    return -1;
  }
  x->caddr_set = 1;
  return 0;
}

void pcpc_item_get_caddr(const pcpitem *item, inaddr *out) {
  if (out != nullptr) pcpaddr2inaddr(&pcpc_extra(item).caddr, out);
}

int pcpc_item_set_wanted_external(pcpitem *item, const inaddr *addr, uint16_t port) {
  if (addr != nullptr) {
    pcpaddr wanted;
    inaddr2pcpaddr(addr->family, addr, &wanted);
    if (!pcpc_item_keep_wanted_eaddr(item, &wanted, "pcpc_item_set_wanted_external")) return -1;
  }
  item->wanted_eport = htons(port);
  return 0;
}

void pcpc_item_get_wanted_external(const pcpitem *item, inaddr *addr, uint16_t *port) {
  write_endpoint(pcpc_item_wanted_eaddr(item), item->wanted_eport, addr, port);
}

void pcpc_item_get_internal(const pcpitem *item, inaddr *addr, uint16_t *port) {
  write_endpoint(&item->iaddr, item->iport, addr, port);
}

int pcpc_item_get_external(const pcpitem *item, inaddr *addr, uint16_t *port) {
  write_endpoint(&item->eaddr, item->eport, addr, port);
  return holds_mapping(item) ? 0 : -1;
}

int pcpc_item_get_info(const pcpitem *item, uint8_t *result_code, uint32_t *lifetime, inaddr *addr, uint16_t *port) {
  if (result_code != nullptr) *result_code = item->result_code;
  if (lifetime != nullptr) *lifetime = item->lifetime;
  write_endpoint(&item->eaddr, item->eport, addr, port);
  return holds_mapping(item) ? 0 : -1;
}

int pcpc_item_get_remote(const pcpitem *item, inaddr *addr, uint16_t *port) {
  if (item->opcode != PCPC_OPCODE_PEER) return -1;
  const pcpc_item_extra &x = pcpc_extra(item);
  write_endpoint(&x.raddr, x.rport, addr, port);
  return 0;
}

int pcpc_item_set_ifacenr(pcpitem *item, int nr) {
  if (!pcpc_item_on_netlink(item)) {
    errmsg("pcpc_item_set_ifacenr: ifacenr useless");
    return -1;
  }
  if (nr < 0) {
    bugmsg("pcpc_item_set_ifacenr: ifacenr < 0");
    return -1;
  }
  pcpc_item_extra *x = pcpc_item_extra_make(item, "pcpc_item_set_ifacenr");
  if (x == nullptr) return -1;
  item->ifaceflags |= PCPC_IFACE_IFACENR;
  x->ifacenr = static_cast<uint16_t>(nr);
  return 0;
}

int pcpc_item_clr_ifacenr(pcpitem *item) {
  if (!pcpc_item_on_netlink(item)) {
    errmsg("pcpc_item_clr_ifacenr: useless call");
    return -1;
  }
  item->ifaceflags &= static_cast<uint8_t>(~PCPC_IFACE_IFACENR);
  return 0;
}

int pcpc_item_get_ifacenr(const pcpitem *item) {
  return (item->ifaceflags & PCPC_IFACE_IFACENR) != 0 ? pcpc_extra(item).ifacenr : -1;
}

int pcpc_item_use_ifaceaddr(pcpitem *item, int on) {
  if (!pcpc_item_on_netlink(item)) {
    errmsg("pcpc_item_set_use_ifaceaddr: call useless");
    return -1;
  }
  if ((on & 1) != 0)
    item->ifaceflags |= PCPC_IFACE_USE_IFACEADDR;
  else
    item->ifaceflags &= static_cast<uint8_t>(~PCPC_IFACE_USE_IFACEADDR);
  return 0;
}

int pcpc_item_ifaceaddr_used(const pcpitem *item) {
  return (item->ifaceflags & PCPC_IFACE_USE_IFACEADDR) != 0 ? 1 : 0;
}
