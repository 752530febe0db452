// Handing a finished MAP or PEER command to the generic-netlink client.
#include "netlink/nl_send.h"

#include "items/item.h"

int libpcp_nl_send_command(libpcp_nl_msg *msg, const pcpitem *item, const char *who, const char *label,
                           libpcp_nl_filters_sent filters, size_t desc_sent) {
  const size_t desc_wanted = pcpc_extra(item).desc != nullptr ? pcpc_extra(item).desclen : 0;
  if (filters.sent < filters.wanted || desc_sent < desc_wanted)
    errmsg("%s: %s: command cut to %zu bytes: %zu of %zu filters, %zu of %zu description bytes", who,
           pcpc_item_name(item), static_cast<size_t>(LIBPCP_NL_MSG_MAX), filters.sent, filters.wanted, desc_sent,
           desc_wanted);
  return genetlink_send_request(libpcp_nl_msg_hdr(msg), label);
}
