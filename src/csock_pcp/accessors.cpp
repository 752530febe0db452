// The settings of an attachment: kept on the record for items created
// later and applied to its current items alike.
#include "csock_pcp/attachment.h"

#include <initializer_list>

namespace {

// The attachment, or none after "%s: %s: no pcp" with fn and the socket's
// name.
pcpcsock_attachment *attached(csock *sk, const char *fn) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  if (att == nullptr) bugmsg("%s: %s: no pcp", fn, csock_getsockname(sk));
  return att;
}

// What the IPv4 and IPv6 forms of a setter differ in.
struct family_fields {
  uint32_t ifacenr_flag;
  uint32_t ifaddr_flag;
  int32_t pcpcsock_attachment::*ifacenr;
  pcpitem *pcpcsock_attachment::*item;
};

constexpr family_fields kV4 = {PCPCSOCK_IFACENR_V4, PCPCSOCK_IFADDR_V4, &pcpcsock_attachment::ifacenr_v4,
                               &pcpcsock_attachment::item_v4};
constexpr family_fields kV6 = {PCPCSOCK_IFACENR_V6, PCPCSOCK_IFADDR_V6, &pcpcsock_attachment::ifacenr_v6,
                               &pcpcsock_attachment::item_v6};

int set_ifacenr(csock *sk, int nr, const family_fields &f, const char *fn) {
  pcpcsock_attachment *att = attached(sk, fn);
  if (att == nullptr) return -1;
  if (nr < 0) {
    bugmsg("%s: %s: ifacenr < 0", fn, csock_getsockname(sk));
    return -1;
  }
  att->flags |= f.ifacenr_flag;
  att->*f.ifacenr = nr;
  if (pcpitem *item = att->*f.item) pcpc_item_set_ifacenr(item, nr);
  return 0;
}

int clr_ifacenr(csock *sk, const family_fields &f, const char *fn) {
  pcpcsock_attachment *att = attached(sk, fn);
  if (att == nullptr) return -1;
  att->flags &= ~f.ifacenr_flag;
  if (pcpitem *item = att->*f.item) pcpc_item_clr_ifacenr(item);
  return 0;
}

int get_ifacenr(csock *sk, const family_fields &f) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  if (att == nullptr || (att->flags & f.ifacenr_flag) == 0) return -1;
  return att->*f.ifacenr;
}

int use_ifaceaddr(csock *sk, uint8_t on, const family_fields &f, const char *fn) {
  pcpcsock_attachment *att = attached(sk, fn);
  if (att == nullptr) return -1;
  // Bit 0 counts, as for the items.
  if ((on & 1) != 0)
    att->flags |= f.ifaddr_flag;
  else
    att->flags &= ~f.ifaddr_flag;
  if (pcpitem *item = att->*f.item) pcpc_item_use_ifaceaddr(item, on);
  return 0;
}

int ifaceaddr_used(csock *sk, const family_fields &f) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  return att != nullptr && (att->flags & f.ifaddr_flag) != 0 ? 1 : 0;
}

}  // namespace

int pcpcsock_set_ifacenr_for_ip4(csock *sk, int nr) {
  return set_ifacenr(sk, nr, kV4, "pcpcsock_set_ifacenr_for_ip4");
}

int pcpcsock_set_ifacenr_for_ip6(csock *sk, int nr) {
  return set_ifacenr(sk, nr, kV6, "pcpcsock_set_ifacenr_for_ip6");
}

int pcpcsock_set_ifacenr(csock *sk, int nr) {
  if (attached(sk, "pcpcsock_set_ifacenr") == nullptr) return -1;
  if (nr < 0) {
    bugmsg("%s: %s: ifacenr < 0", "pcpcsock_set_ifacenr", csock_getsockname(sk));
    return -1;
  }
  pcpcsock_set_ifacenr_for_ip4(sk, nr);
  pcpcsock_set_ifacenr_for_ip6(sk, nr);
  return 0;
}

int pcpcsock_clr_ifacenr_for_ip4(csock *sk) {
  return clr_ifacenr(sk, kV4, "pcpcsock_clr_ifacenr_for_ip4");
}

int pcpcsock_clr_ifacenr_for_ip6(csock *sk) {
  return clr_ifacenr(sk, kV6, "pcpcsock_clr_ifacenr_for_ip6");
}

int pcpcsock_clr_ifacenr(csock *sk) {
  if (attached(sk, "pcpcsock_clr_ifacenr") == nullptr) return -1;
  pcpcsock_clr_ifacenr_for_ip4(sk);
  pcpcsock_clr_ifacenr_for_ip6(sk);
  return 0;
}

int pcpcsock_get_ifacenr_for_ip4(csock *sk) {
  return get_ifacenr(sk, kV4);
}

int pcpcsock_get_ifacenr_for_ip6(csock *sk) {
  return get_ifacenr(sk, kV6);
}

int pcpcsock_use_ifaceaddr_for_ip4(csock *sk, uint8_t on) {
  return use_ifaceaddr(sk, on, kV4, "pcpcsock_use_ifaceaddr_for_ip4");
}

int pcpcsock_use_ifaceaddr_for_ip6(csock *sk, uint8_t on) {
  return use_ifaceaddr(sk, on, kV6, "pcpcsock_use_ifaceaddr_for_ip6");
}

int pcpcsock_use_ifaceaddr(csock *sk, uint8_t on) {
  if (attached(sk, "pcpcsock_use_ifaceaddr") == nullptr) return -1;
  pcpcsock_use_ifaceaddr_for_ip4(sk, on);
  pcpcsock_use_ifaceaddr_for_ip6(sk, on);
  return 0;
}

int pcpcsock_ifaceaddr_used_for_ip4(csock *sk) {
  return ifaceaddr_used(sk, kV4);
}

int pcpcsock_ifaceaddr_used_for_ip6(csock *sk) {
  return ifaceaddr_used(sk, kV6);
}

void pcpcsock_set_group(csock *sk, pcpc_group *group) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  if (att == nullptr) return;
  att->group = group;
  for (pcpitem *item : {att->item_v4, att->item_v6})
    if (item != nullptr) pcpc_item_set_group(item, group);
}

pcpc_group *pcpcsock_get_group(csock *sk) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  return att != nullptr ? att->group : nullptr;
}

void pcpcsock_set_itemtype(csock *sk, pcpitemtype type) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  if (att == nullptr) return;
  att->itemtype = static_cast<uint32_t>(type);
  for (pcpitem *item : {att->item_v4, att->item_v6})
    if (item != nullptr) pcpc_item_set_itemtype(item, type);
}

pcpitemtype pcpcsock_get_itemtype(csock *sk) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  return static_cast<pcpitemtype>(att != nullptr ? att->itemtype : 0);
}

int pcpcsock_item_set_userdata(csock *sk, void *data) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  if (att == nullptr) return -1;
  att->userdata = data;
  for (pcpitem *item : {att->item_v4, att->item_v6})
    if (item != nullptr) pcpc_item_set_userdata(item, data);
  return 0;
}

void *pcpcsock_item_get_userdata(csock *sk) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  return att != nullptr ? att->userdata : nullptr;
}

pcpitem *pcpcsock_get_v4_item(csock *sk) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  if (att == nullptr) {
    bugmsg("pcpcsock_get_v4_item: no pcp");
    return nullptr;
  }
  return att->item_v4;
}

pcpitem *pcpcsock_get_v6_item(csock *sk) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  if (att == nullptr) {
    bugmsg("pcpcsock_get_v6_item: no pcp");
    return nullptr;
  }
  return att->item_v6;
}

int pcpcsock_exists(csock *sk) {
  return pcpcsock_lookup(sk) != nullptr ? 1 : 0;
}

int pcpcsock_is_activated(csock *sk) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  return att != nullptr && (att->flags & PCPCSOCK_ACTIVATED) != 0 ? 1 : 0;
}
