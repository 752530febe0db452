// Multicast joins.
//
// Linux hands a multicast datagram only to sockets bound to the wildcard
// address (or to the group); a socket bound to one of the host's unicast
// addresses never sees it. Such a socket gets a companion: a socket of the
// same family bound to the wildcard address and the same port (shared),
// which joins the groups and delivers what it receives through the socket's
// own receive callback.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "csock/sock.h"
#include "zvrt/log.h"

namespace zvrt {

namespace {

bool bound_to_wildcard(csock *sk, csock_sockaddr *local) {
  socklen_t len = sizeof *local;
  std::memset(local, 0, sizeof *local);
  if (getsockname(sk->fd, &local->sa, &len) != 0) return true;
  if (local->sa.sa_family == AF_INET) return local->in.sin_addr.s_addr == htonl(INADDR_ANY);
  if (local->sa.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&local->in6.sin6_addr);
  return true;
}

// The socket that takes the joins: the socket itself, or its companion.
csock *join_target(const char *fn, csock *sk) {
  if (sk->kind != sock_kind::dgram_server && sk->kind != sock_kind::dgram_client) {
    bugmsg("%s: %s: not a datagram socket", fn, sk->name);
    return nullptr;
  }
  csock_sockaddr local;
  if (bound_to_wildcard(sk, &local)) return sk;
  if (sk->companion != nullptr) return sk->companion;
  int fd = socket(sk->family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    syserror("%s: %s: socket", fn, sk->name);
    return nullptr;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  csock_sockaddr any;
  std::memset(&any, 0, sizeof any);
  socklen_t len;
  if (sk->family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    any.in6.sin6_family = AF_INET6;
    any.in6.sin6_port = local.in6.sin6_port;
    len = sizeof any.in6;
  } else {
    any.in.sin_family = AF_INET;
    any.in.sin_port = local.in.sin_port;
    len = sizeof any.in;
  }
  if (bind(fd, &any.sa, len) != 0) {
    syserror("%s: %s: bind %s", fn, sk->name, csock_sockaddr2str(&any));
    close(fd);
    return nullptr;
  }
  csock *c = sock_create(sock_kind::dgram_server, fd, sk->family, sk->bufsize, false);
  if (c == nullptr) return nullptr;
  c->parent = sk;
  std::snprintf(c->name, sizeof c->name, "%.80s (groups)", sk->name);
  sk->companion = c;
  return c;
}

}  // namespace

}  // namespace zvrt

extern "C" {

ZVRT_API int csock_join_multicast_group(csock *sk, uint32_t group_host, struct in_addr ifaddr) {
  if (zvrt::sock_checked("csock_join_multicast_group", sk) == nullptr || sk->closed) return -1;
  if (sk->family != AF_INET) {
    bugmsg("csock_join_multicast_group: %s: not an IPv4 socket", sk->name);
    return -1;
  }
  csock *target = zvrt::join_target("csock_join_multicast_group", sk);
  if (target == nullptr) return -1;
  struct ip_mreq mreq;
  mreq.imr_multiaddr.s_addr = htonl(group_host);
  mreq.imr_interface = ifaddr;
  if (setsockopt(target->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 && errno != EADDRINUSE) {
    syserror("csock_join_multicast_group: %s: %s", sk->name, csock_addr2str(group_host, 0));
    return -1;
  }
  return 0;
}

ZVRT_API int csock_join_multicast_group6(csock *sk, const uint8_t group[16], unsigned ifindex) {
  if (zvrt::sock_checked("csock_join_multicast_group6", sk) == nullptr || sk->closed || group == nullptr) return -1;
  if (sk->family != AF_INET6) {
    bugmsg("csock_join_multicast_group6: %s: not an IPv6 socket", sk->name);
    return -1;
  }
  csock *target = zvrt::join_target("csock_join_multicast_group6", sk);
  if (target == nullptr) return -1;
  struct ipv6_mreq mreq;
  std::memcpy(&mreq.ipv6mr_multiaddr, group, 16);
  mreq.ipv6mr_interface = ifindex;
  if (setsockopt(target->fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0 && errno != EADDRINUSE) {
    syserror("csock_join_multicast_group6: %s: %s", sk->name, csock_addr2str6(group, 0));
    return -1;
  }
  return 0;
}

}  // extern "C"
