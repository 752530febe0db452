// Command 3 (PEER): the request of a PEER item of a netlink context.
//
// Attributes in order: 1 lifetime, 2 the context's address, the common
// ones (5 to 9, 15), 14 for a non-zero lifetime, 10 and 11 (the remote
// peer) and the optional ones (17, 12, 13, 18, 21, 22, 23). No filters,
// port set or prefix length.
#include <arpa/inet.h>

#include <cstdio>

#include "items/item.h"
#include "netlink/nl.h"
#include "netlink/nl_attr.h"
#include "netlink/nl_send.h"

int libpcp_nl_send_peer(pcpitem *item, uint32_t lifetime) {
  const pcpc_ctx *ctx = item->ctx;
  if (ctx == nullptr) {
    bugmsg("libpcp_nl_send_peer: %s: ctx not set", pcpc_item_name(item));
    return -1;
  }
  const pcpc_nl_thread *nl = pcpc_nl_get_thread();
  if (nl == nullptr) {
    errmsg("libpcp_nl_send_peer: %s: no netlink record", pcpc_item_name(item));
    return -1;
  }
  libpcp_nl_msg msg;
  libpcp_nl_msg_start(&msg, nl, LIBPCP_NL_CMD_PEER);
  nla_add(&msg, LIBPCP_NL_ATTR_LIFETIME, &lifetime, sizeof lifetime);
  nla_add(&msg, LIBPCP_NL_ATTR_ADDRESS, ctx->local_addr.b, sizeof ctx->local_addr.b);
  libpcp_nl_add_common(ctx, &msg, item, lifetime);
  if (lifetime != 0 && (item->cfgflags & PCPC_CFG_PREFER_FAILURE))
    nla_add(&msg, LIBPCP_NL_ATTR_PREFER_FAILURE, nullptr, 0);
  nla_add(&msg, LIBPCP_NL_ATTR_RPORT, &pcpc_extra(item).rport, sizeof pcpc_extra(item).rport);
  nla_add(&msg, LIBPCP_NL_ATTR_RADDR, pcpc_extra(item).raddr.b, sizeof pcpc_extra(item).raddr.b);
  const size_t desc_sent = libpcp_nl_add_optional(&msg, item);

  char iaddr[PCPC_TEXTRING_SIZE], eaddr[PCPC_TEXTRING_SIZE], raddr[PCPC_TEXTRING_SIZE];
  std::snprintf(iaddr, sizeof iaddr, "%s", pcpaddr2str(&item->iaddr));
  std::snprintf(eaddr, sizeof eaddr, "%s", pcpaddr2str(pcpc_item_wanted_eaddr(item)));
  std::snprintf(raddr, sizeof raddr, "%s", pcpaddr2str(&pcpc_extra(item).raddr));
  const uint16_t eport = item->wanted_eport != 0 ? item->wanted_eport : item->eport;
  char label[256];
  std::snprintf(label, sizeof label, "PEER %s:%hu ([%s]:%hu) %s:%hu", iaddr, ntohs(item->iport), eaddr, ntohs(eport),
                raddr, ntohs(pcpc_extra(item).rport));
  return libpcp_nl_send_command(&msg, item, "libpcp_nl_send_peer", label, {0, 0}, desc_sent);
}
