// Command 1 (ANNOUNCE): asks the kernel for its epoch on behalf of a
// netlink context. Attributes: 1 lifetime (0), 2 the context's address.
#include "netlink/nl.h"
#include "netlink/nl_msg.h"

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
