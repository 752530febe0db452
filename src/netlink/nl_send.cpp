// The kernel's MAP and PEER commands are not built yet: every request of a
// netlink item fails to go out, so its request runtime keeps retrying.
#include "netlink/nl_send.h"

int libpcp_nl_send_map(pcpitem *, uint32_t) {
  bugmsg("libpcp_nl_send_map: not implemented");
  return -1;
}

int libpcp_nl_send_peer(pcpitem *, uint32_t) {
  bugmsg("libpcp_nl_send_peer: not implemented");
  return -1;
}
