// Registration of a thread with the kernel's generic-netlink family "pcp".
#include <cerrno>

#include "core/resource.h"
#include "netlink/nl.h"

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
