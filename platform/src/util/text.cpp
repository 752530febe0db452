// Small text utilities.
#include <errno.h>
#include <netinet/in.h>

#include <cstdio>
#include <ctime>

#include "loop/thread.h"
#include "zvrt/util.h"

extern "C" {

ZVRT_API const char *ipproto2str(int protocol) {
  switch (protocol) {
    case IPPROTO_IP:
      return "ip";
    case IPPROTO_ICMP:
      return "icmp";
    case IPPROTO_TCP:
      return "tcp";
    case IPPROTO_UDP:
      return "udp";
    case IPPROTO_IPV6:
      return "ipv6";
    case IPPROTO_GRE:
      return "gre";
    case IPPROTO_ESP:
      return "esp";
    case IPPROTO_AH:
      return "ah";
    case IPPROTO_ICMPV6:
      return "icmpv6";
    case IPPROTO_SCTP:
      return "sctp";
    case IPPROTO_UDPLITE:
      return "udplite";
    case IPPROTO_DCCP:
      return "dccp";
    default:
      break;
  }
  char *buf = zvrt::self()->proto_buf;
  std::snprintf(buf, sizeof zvrt::thread_rec::proto_buf, "%d", protocol);
  return buf;
}

ZVRT_API const char *time2str(time_t t) {
  char *buf = zvrt::self()->time_buf;
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof zvrt::thread_rec::time_buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    std::snprintf(buf, sizeof zvrt::thread_rec::time_buf, "%lld", static_cast<long long>(t));
  return buf;
}

ZVRT_API const char *zelcsock_pgmname(void) {
  return program_invocation_short_name;
}

}  // extern "C"
