// Address values, socket addresses and their text forms.
//
// Texts come from inet_ntop (IPv4 dotted quad, IPv6 in the RFC 5952 form)
// and are parsed with inet_pton, so every text printed here reads back to
// the same address.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "loop/thread.h"
#include "zvrt/addr.h"

namespace zvrt {

namespace {

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

char *next_text(void) {
  thread_rec *t = self();
  char *buf = t->text_ring[t->text_next];
  t->text_next = (t->text_next + 1) % 8;
  return buf;
}

bool is_mapped(const uint8_t *a) {
  return std::memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

uint32_t mapped_v4(const uint8_t *a) {
  uint32_t net;
  std::memcpy(&net, a + 12, 4);
  return ntohl(net);
}

}  // namespace

}  // namespace zvrt

extern "C" {

ZVRT_API int csock_str2inaddr(const char *text, inaddr *out) {
  if (text == nullptr || out == nullptr) return -1;
  struct in_addr v4;
  struct in6_addr v6;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    std::memset(out, 0, sizeof *out);
    out->family = AF_INET;
    out->a.ip4 = ntohl(v4.s_addr);
    return 0;
  }
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    std::memset(out, 0, sizeof *out);
    out->family = AF_INET6;
    std::memcpy(out->a.ip6, &v6, 16);
    return 0;
  }
  return -1;
}

ZVRT_API int csock_str2addr6(const char *text, uint8_t out[16]) {
  if (text == nullptr || out == nullptr) return -1;
  struct in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    std::memcpy(out, zvrt::kMappedPrefix, 12);
    std::memcpy(out + 12, &v4.s_addr, 4);
    return 0;
  }
  struct in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) != 1) return -1;
  std::memcpy(out, &v6, 16);
  return 0;
}

ZVRT_API int csock_inaddr_is_any(const inaddr *a) {
  if (a == nullptr || a->family == 0) return 1;
  if (a->family == AF_INET) return a->a.ip4 == 0;
  if (a->family == AF_INET6) {
    static const uint8_t zero[16] = {};
    return std::memcmp(a->a.ip6, zero, 16) == 0;
  }
  return 0;
}

ZVRT_API const char *csock_addr2str(uint32_t addr_host, int) {
  char *buf = zvrt::next_text();
  struct in_addr v4;
  v4.s_addr = htonl(addr_host);
  inet_ntop(AF_INET, &v4, buf, 64);
  return buf;
}

ZVRT_API const char *csock_addr2str6(const uint8_t addr[16], int) {
  char *buf = zvrt::next_text();
  if (addr == nullptr || inet_ntop(AF_INET6, addr, buf, 64) == nullptr) std::snprintf(buf, 64, "?");
  return buf;
}

ZVRT_API const char *csock_inaddr2str(const inaddr *a, int flags) {
  if (a != nullptr && a->family == AF_INET) return csock_addr2str(a->a.ip4, flags);
  if (a != nullptr && a->family == AF_INET6) return csock_addr2str6(a->a.ip6, flags);
  char *buf = zvrt::next_text();
  std::snprintf(buf, 64, "-");
  return buf;
}

ZVRT_API const char *csock_sockaddr2str(const csock_sockaddr *sa) {
  char *buf = zvrt::next_text();
  char addr[INET6_ADDRSTRLEN];
  if (sa == nullptr) {
    std::snprintf(buf, 64, "-");
  } else if (sa->sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &sa->in.sin_addr, addr, sizeof addr);
    std::snprintf(buf, 64, "%s:%u", addr, ntohs(sa->in.sin_port));
  } else if (sa->sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &sa->in6.sin6_addr, addr, sizeof addr);
    // 46 address characters, a scope and a port always fit in 64.
    char text[128];
    if (sa->in6.sin6_scope_id != 0)
      std::snprintf(text, sizeof text, "[%s%%%u]:%u", addr, sa->in6.sin6_scope_id, ntohs(sa->in6.sin6_port));
    else
      std::snprintf(text, sizeof text, "[%s]:%u", addr, ntohs(sa->in6.sin6_port));
    size_t len = strnlen(text, 63);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
  } else if (sa->sa.sa_family == AF_UNIX) {
    std::snprintf(buf, 64, "unix");
  } else {
    std::snprintf(buf, 64, "family %d", sa->sa.sa_family);
  }
  return buf;
}

ZVRT_API void csock_sockaddr_set_inaddr(csock_sockaddr *sa, const inaddr *a, uint16_t port) {
  if (sa == nullptr) return;
  std::memset(sa, 0, sizeof *sa);
  if (a != nullptr && a->family == AF_INET6) {
    sa->in6.sin6_family = AF_INET6;
    std::memcpy(&sa->in6.sin6_addr, a->a.ip6, 16);
    sa->in6.sin6_port = htons(port);
  } else if (a != nullptr && a->family == AF_INET) {
    sa->in.sin_family = AF_INET;
    sa->in.sin_addr.s_addr = htonl(a->a.ip4);
    sa->in.sin_port = htons(port);
  }
}

ZVRT_API void csock_sockaddr_set_family(csock_sockaddr *sa, int family) {
  if (sa == nullptr || sa->sa.sa_family == family) return;
  uint16_t port = 0;
  if (sa->sa.sa_family == AF_INET) port = sa->in.sin_port;
  if (sa->sa.sa_family == AF_INET6) port = sa->in6.sin6_port;
  std::memset(sa, 0, sizeof *sa);
  sa->sa.sa_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) sa->in.sin_port = port;
  if (family == AF_INET6) sa->in6.sin6_port = port;
}

ZVRT_API void csock_sockaddr_set_port(csock_sockaddr *sa, uint16_t port) {
  if (sa == nullptr) return;
  if (sa->sa.sa_family == AF_INET) sa->in.sin_port = htons(port);
  if (sa->sa.sa_family == AF_INET6) sa->in6.sin6_port = htons(port);
}

ZVRT_API int csock_sockaddr_get(const csock_sockaddr *sa, inaddr *a, uint16_t *port) {
  if (sa == nullptr) return -1;
  inaddr out;
  std::memset(&out, 0, sizeof out);
  uint16_t p;
  if (sa->sa.sa_family == AF_INET) {
    out.family = AF_INET;
    out.a.ip4 = ntohl(sa->in.sin_addr.s_addr);
    p = ntohs(sa->in.sin_port);
  } else if (sa->sa.sa_family == AF_INET6) {
    out.family = AF_INET6;
    std::memcpy(out.a.ip6, &sa->in6.sin6_addr, 16);
    p = ntohs(sa->in6.sin6_port);
  } else {
    return -1;
  }
  if (a != nullptr) *a = out;
  if (port != nullptr) *port = p;
  return 0;
}

ZVRT_API int csock_sockaddr_inaddr_eq(const csock_sockaddr *a, const csock_sockaddr *b) {
  if (a == nullptr || b == nullptr || a->sa.sa_family != b->sa.sa_family) return 0;
  if (a->sa.sa_family == AF_INET) return a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
  if (a->sa.sa_family == AF_INET6) return std::memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, 16) == 0;
  return 0;
}

ZVRT_API void csock_sockaddr_normalize_ipv4_prefered(csock_sockaddr *sa) {
  if (sa == nullptr || sa->sa.sa_family != AF_INET6) return;
  const auto *bytes = reinterpret_cast<const uint8_t *>(&sa->in6.sin6_addr);
  if (!zvrt::is_mapped(bytes)) return;
  uint32_t host = zvrt::mapped_v4(bytes);
  uint16_t port = sa->in6.sin6_port;
  std::memset(sa, 0, sizeof *sa);
  sa->in.sin_family = AF_INET;
  sa->in.sin_addr.s_addr = htonl(host);
  sa->in.sin_port = port;
}

ZVRT_API int csock_sockaddr_is_local(const csock_sockaddr *sa) {
  if (sa == nullptr) return 0;
  if (sa->sa.sa_family == AF_INET) return (ntohl(sa->in.sin_addr.s_addr) >> 24) == 127;
  if (sa->sa.sa_family == AF_INET6) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&sa->in6.sin6_addr);
    if (zvrt::is_mapped(bytes)) return (zvrt::mapped_v4(bytes) >> 24) == 127;
    return IN6_IS_ADDR_LOOPBACK(&sa->in6.sin6_addr);
  }
  return 0;
}

ZVRT_API int csock_sockaddr_get_realfamily(const csock_sockaddr *sa) {
  if (sa == nullptr) return 0;
  if (sa->sa.sa_family == AF_INET6) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&sa->in6.sin6_addr);
    return zvrt::is_mapped(bytes) ? AF_INET : AF_INET6;
  }
  return sa->sa.sa_family;
}

}  // extern "C"
