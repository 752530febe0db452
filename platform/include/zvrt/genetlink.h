/* Generic netlink client (per thread), on libmnl. */
#ifndef ZVRT_GENETLINK_H
#define ZVRT_GENETLINK_H

#include <linux/netlink.h>
#include <stdint.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

/* Handler of every message of a family; 0 handled, negative malformed. */
typedef int (*genetlink_handler)(const struct nlmsghdr *nlh);

/* Netlink protocol used by the thread's client: NETLINK_GENERIC (default)
 * or, for a user-space stand-in of the kernel, NETLINK_USERSOCK or
 * NETLINK_KOBJECT_UEVENT (the one user-to-user protocol that an emulator
 * such as qemu-user passes through unchanged). Chosen by the host program
 * before genetlink_init; a program that chooses nothing follows the
 * environment variable ZVRT_GENETLINK_STANDIN (ignored in set-id
 * programs): present and empty, the NETLINK_USERSOCK stand-in at
 * ZVRT_GENETLINK_STANDIN_PORT; a number (decimal or 0x...), the stand-in
 * at that port. */
ZVRT_API void zvrt_genetlink_set_protocol(int protocol);
/* Netlink port at which the user-space stand-in listens (stand-in
 * protocols only; the kernel is always port 0). Default ZVRT_GENETLINK_STANDIN_PORT;
 * tests running in parallel give each stand-in a port of its own. Read,
 * like the protocol, by genetlink_init. */
#define ZVRT_GENETLINK_STANDIN_PORT 0x7a760001u
ZVRT_API void zvrt_genetlink_set_peer(uint32_t portid);
/* Opens the thread's socket; 0 (also when already open), or -1. */
ZVRT_API int genetlink_init(void);
/* info[0] family id, info[1] version, info[2] family header size,
 * info[3] number of attributes; negative when the family is unknown. */
ZVRT_API int genetlink_get_family_info(uint32_t info[4], const char *family);
ZVRT_API int genetlink_register_nlmsg_handler(const char *family, genetlink_handler handler);
ZVRT_API int genetlink_add_membership(const char *family, const char *group);
/* Sends a message whose length stands in its header; the label (at most
 * 255 characters) names it in logs. 0 or -1. */
ZVRT_API int genetlink_send_request(struct nlmsghdr *msg, const char *label);
/* Closes the thread's socket (thread end does it too). */
ZVRT_API void zvrt_genetlink_close(void);

ZVRT_END_DECLS

#endif
