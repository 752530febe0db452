// Attribute groups that MAP and PEER commands share: the item's endpoints
// and the optional attributes.
#include "items/item.h"
#include "netlink/nl_attr.h"
#include "netlink/nl_budget.h"
#include "netlink/nl_send.h"

namespace {

// Length of text cut to at most max bytes without splitting a UTF-8
// sequence.
size_t cut_utf8(const char *text, size_t len, size_t max) {
  if (len <= max) return len;
  size_t cut = max;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) cut--;
  return cut;
}

}  // namespace

uint16_t libpcp_nl_suggested_eport(const pcpitem *item, uint32_t lifetime) {
  if (lifetime == 0) return 0;
  return pcpc_item_suggested_eport(item);
}

void libpcp_nl_add_common(const pcpc_ctx *ctx, libpcp_nl_msg *msg, const pcpitem *item, uint32_t lifetime) {
  const uint16_t suggested = libpcp_nl_suggested_eport(item, lifetime);
  nla_add(msg, LIBPCP_NL_ATTR_NONCE, item->nonce, sizeof item->nonce);
  nla_add(msg, LIBPCP_NL_ATTR_PROTOCOL, &item->protocol, sizeof item->protocol);
  nla_add(msg, LIBPCP_NL_ATTR_IPORT, &item->iport, sizeof item->iport);
  nla_add(msg, LIBPCP_NL_ATTR_EPORT, &suggested, sizeof suggested);
  const pcpaddr *eaddr = lifetime == 0 ? pcpc_item_wanted_eaddr(item) : pcpc_item_suggested_eaddr(item);
  nla_add(msg, LIBPCP_NL_ATTR_EADDR, eaddr->b, sizeof eaddr->b);
  if (!pcpaddr_equal(&item->iaddr, &ctx->local_addr))
    nla_add(msg, LIBPCP_NL_ATTR_THIRD_PARTY, item->iaddr.b, sizeof item->iaddr.b);
}

size_t libpcp_nl_add_optional(libpcp_nl_msg *msg, const pcpitem *item) {
  size_t desc_sent = 0;
  if (pcpc_extra(item).desc != nullptr && pcpc_extra(item).desclen != 0) {
    size_t room = 0;
    if (libpcp_nl_room(msg, libpcp_nl_tail_len(item, LIBPCP_NL_TAIL_AFTER_DESCRIPTION), &room))
      desc_sent = cut_utf8(pcpc_extra(item).desc, pcpc_extra(item).desclen, room);
    if (desc_sent != 0) nla_add(msg, LIBPCP_NL_ATTR_DESCRIPTION, pcpc_extra(item).desc, desc_sent);
  }
  if (item->ifaceflags & PCPC_IFACE_IFACENR)
    nla_add(msg, LIBPCP_NL_ATTR_IFACENR, &pcpc_extra(item).ifacenr, sizeof pcpc_extra(item).ifacenr);
  if (item->ifaceflags & PCPC_IFACE_USE_IFACEADDR) nla_add(msg, LIBPCP_NL_ATTR_USE_IFACEADDR, nullptr, 0);
  if (item->itemtype != 0) {
    const uint8_t type = static_cast<uint8_t>(item->itemtype);
    nla_add(msg, LIBPCP_NL_ATTR_ITEMTYPE, &type, sizeof type);
  }
  if (item->uniqid != 0) nla_add(msg, LIBPCP_NL_ATTR_UNIQID, &item->uniqid, sizeof item->uniqid);
  if (item->cfgflags & PCPC_CFG_ONLY_LOCAL) nla_add(msg, LIBPCP_NL_ATTR_ONLY_LOCAL, nullptr, 0);
  if (item->cfgflags & PCPC_CFG_IGNORE_PROXY_ERRORS) nla_add(msg, LIBPCP_NL_ATTR_IGNORE_PROXY_ERRORS, nullptr, 0);
  return desc_sent;
}
