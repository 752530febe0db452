// Finding the PCP server by itself: without -s and without a server list,
// pcpc uses the host's default router (RFC 6887 section 8.1), read from
// the kernel's main routing table over rtnetlink.
#pragma once

#include <zvrt/addr.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcpc {

// One default route of the main table, as the kernel reported it.
struct DefaultRoute {
  inaddr gateway{};
  uint32_t oif = 0;       // outgoing interface index; 0: not given
  uint32_t priority = 0;  // metric; the lowest wins
};

// Reads the default routes with a gateway out of a buffer of rtnetlink
// messages (the answer to an RTM_GETROUTE dump): unicast routes of the main
// table with a prefix length of 0, of family 2 or 10, in the order given.
// A multipath route counts with its first gateway. Messages of other kinds,
// truncated messages and malformed attributes are left out; the parsing
// stops at NLMSG_DONE, NLMSG_ERROR or the end of the buffer. Returns false
// when the buffer ends the dump with an error (NLMSG_ERROR other than 0).
bool parse_default_routes(const uint8_t *buf, size_t len, std::vector<DefaultRoute> *out);

// The router to use for a family: the default route of that family with
// the lowest metric (the first of equals). family 2 or 10; 0: IPv4, and
// IPv6 when there is no IPv4 default route.
// False, with a one-line reason naming what was looked for, when there is
// none or it cannot be used (an IPv6 router known only by its link-local
// address).
bool find_default_router(int family, inaddr *router, std::string *why);

// Whether a server list file is there at all (present but unusable counts
// as there: the library reports on it).
bool server_list_present();

}  // namespace pcpc
