// Registration of a thread with the kernel's generic-netlink family "pcp".
#include <cerrno>

#include "core/resource.h"
#include "netlink/nl.h"
#include "netlink/nl_msg.h"

int libpcp_nl_register(pcpc_nl_thread *nl) {
  if (genetlink_init() != 0) {
    pcpc_note_resource_errno(errno);
    errmsg("pcpc_create_nl: genetlink_init() failed");
    return -1;
  }
  if (genetlink_get_family_info(nl->family_info, "pcp") < 0) {
    errmsg("pcpc_create_nl: genetlink_get_family_info() failed (natcore.ko not loaded ?)");
    return -1;
  }
  if (genetlink_register_nlmsg_handler("pcp", libpcp_nl_handle_pcp) < 0) {
    errmsg("pcpc_create_nl: genetlink_register_nlmsg_handler() failed");
    return -1;
  }
  if (genetlink_add_membership("pcp", "pcpannounce") < 0) {
    errmsg("pcpc_create_nl: genetlink_add_membership() failed");
    return -1;
  }
  return 0;
}

// Command 1 (ANNOUNCE): asks the kernel for its epoch on behalf of a
// netlink context. Attributes: 1 lifetime (0), 2 the context's address.
namespace {

enum : uint16_t { ATTR_LIFETIME = 1, ATTR_ADDRESS = 2 };

}  // namespace

int libpcp_nl_send_announce(pcpc_ctx *ctx) {
  libpcp_nl_msg msg;
  libpcp_nl_msg_start(&msg, pcpc_nl_get_thread(), LIBPCP_NL_CMD_ANNOUNCE);
  uint32_t lifetime = 0;
  nla_add(&msg, ATTR_LIFETIME, &lifetime, sizeof lifetime);
  nla_add(&msg, ATTR_ADDRESS, ctx->local_addr.b, sizeof ctx->local_addr.b);
  return genetlink_send_request(libpcp_nl_msg_hdr(&msg), "ANNOUNCE");
}
