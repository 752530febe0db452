// Kernel replies and announcements of the family "pcp". Rebuilding them as
// PCP answers is not built yet: every message is refused.
#include "netlink/nl.h"

int libpcp_nl_handle_pcp(const nlmsghdr *) {
  bugmsg("libpcp_nl_handle_pcp: not implemented");
  return -1;
}
