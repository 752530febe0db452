// Command 2 (MAP): the request of a MAP item of a netlink context.
//
// Attributes in order: 1 lifetime, 2 the context's address, the common
// ones (5 to 9, 15), for a non-zero lifetime 14 and the filters (16), the
// port set (19), the optional ones (17, 12, 13, 18, 21, 22, 23) and the
// prefix length (20).
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "items/item.h"
#include "netlink/nl.h"
#include "netlink/nl_attr.h"
#include "netlink/nl_send.h"

int libpcp_nl_send_map(pcpitem *item, uint32_t lifetime) {
  const pcpc_ctx *ctx = item->ctx;
  if (ctx == nullptr) {
    bugmsg("libpcp_nl_send_map: %s: ctx not set", pcpc_item_name(item));
    return -1;
  }
  const pcpc_nl_thread *nl = pcpc_nl_get_thread();
  if (nl == nullptr) {
    errmsg("libpcp_nl_send_map: %s: no netlink record", pcpc_item_name(item));
    return -1;
  }
  libpcp_nl_msg msg;
  libpcp_nl_msg_start(&msg, nl, LIBPCP_NL_CMD_MAP);
  nla_add(&msg, LIBPCP_NL_ATTR_LIFETIME, &lifetime, sizeof lifetime);
  nla_add(&msg, LIBPCP_NL_ATTR_ADDRESS, ctx->local_addr.b, sizeof ctx->local_addr.b);
  libpcp_nl_add_common(ctx, &msg, item, lifetime);
  libpcp_nl_filters_sent filters{0, 0};
  if (lifetime != 0) {
    if (item->cfgflags & PCPC_CFG_PREFER_FAILURE) nla_add(&msg, LIBPCP_NL_ATTR_PREFER_FAILURE, nullptr, 0);
    filters = libpcp_nl_add_filters(&msg, item);
  }
  libpcp_nl_add_port_set(&msg, item);
  const size_t desc_sent = libpcp_nl_add_optional(&msg, item);
  libpcp_nl_add_prefixlen(&msg, item);

  // The label shows the wanted port also for a deletion.
  char iaddr[PCPC_TEXTRING_SIZE], eaddr[PCPC_TEXTRING_SIZE];
  std::snprintf(iaddr, sizeof iaddr, "%s", pcpaddr2str(&item->iaddr));
  std::snprintf(eaddr, sizeof eaddr, "%s", pcpaddr2str(pcpc_item_wanted_eaddr(item)));
  const uint16_t eport = item->wanted_eport != 0 ? item->wanted_eport : item->eport;
  char label[256];
  std::snprintf(label, sizeof label, "MAP %s:%hu (%s:%hu)", iaddr, ntohs(item->iport), eaddr, ntohs(eport));
  return libpcp_nl_send_command(&msg, item, "libpcp_nl_send_map", label, filters, desc_sent);
}
