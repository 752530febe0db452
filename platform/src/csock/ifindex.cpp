// The interface a socket's local address belongs to.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "csock/sock.h"
#include "zvrt/csock.h"

extern "C" {

ZVRT_API unsigned csock_getsockifindex(csock *sk) {
  if (zvrt::sock_checked("csock_getsockifindex", sk) == nullptr) return 0;
  csock_sockaddr local;
  if (csock_get_sockaddr(sk, &local) != 0) return 0;
  // A link-local address names its interface itself.
  if (local.sa.sa_family == AF_INET6 && local.in6.sin6_scope_id != 0) return local.in6.sin6_scope_id;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (struct ifaddrs *a = list; a != nullptr && index == 0; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != local.sa.sa_family) continue;
    bool same = false;
    if (local.sa.sa_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(a->ifa_addr);
      same = std::memcmp(&in6->sin6_addr, &local.in6.sin6_addr, sizeof in6->sin6_addr) == 0;
    } else if (local.sa.sa_family == AF_INET) {
      const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr);
      same = in4->sin_addr.s_addr == local.in.sin_addr.s_addr;
    }
    if (same) index = if_nametoindex(a->ifa_name);
  }
  freeifaddrs(list);
  return index;
}

}  // extern "C"
