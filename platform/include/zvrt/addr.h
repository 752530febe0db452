/* Addresses of the socket layer.
 *
 * inaddr is the address value used at every API boundary: a 32-bit family
 * (2 = AF_INET, 10 = AF_INET6, 0 = none) followed by the address: for IPv4
 * a 32-bit integer in HOST byte order (a.ip4), for IPv6 16 bytes in network
 * order (a.ip6).
 *
 * csock_sockaddr holds family, address and port, as the kernel's sockaddr.
 *
 * Text results (csock_*2str) point into a per-thread ring of eight 64-byte
 * buffers: a result stays valid during the next seven calls of the thread. */
#ifndef ZVRT_ADDR_H
#define ZVRT_ADDR_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

typedef struct inaddr {
  int family; /* 2 (IPv4), 10 (IPv6) or 0 (none) */
  union {
    uint32_t ip4;    /* IPv4, host byte order */
    uint8_t ip6[16]; /* IPv6, network byte order */
  } a;
} inaddr;

typedef union csock_sockaddr {
  struct sockaddr sa;
  struct sockaddr_in in;
  struct sockaddr_in6 in6;
  struct sockaddr_storage ss;
} csock_sockaddr;

/* Parses an IPv4 dotted quad or an IPv6 text; 0, or -1 on a bad text. */
ZVRT_API int csock_str2inaddr(const char *text, inaddr *out);
/* Parses an IPv6 text (or an IPv4 text, stored IPv4-mapped) into 16 bytes. */
ZVRT_API int csock_str2addr6(const char *text, uint8_t out[16]);
/* Non-zero for 0.0.0.0, :: and family 0. */
ZVRT_API int csock_inaddr_is_any(const inaddr *a);
/* "192.0.2.1" or RFC 5952 IPv6 text; flags reserved (0). */
ZVRT_API const char *csock_inaddr2str(const inaddr *a, int flags);
/* Text of an IPv4 address given in host byte order. */
ZVRT_API const char *csock_addr2str(uint32_t addr_host, int flags);
/* Text of a 16-byte IPv6 address (RFC 5952). */
ZVRT_API const char *csock_addr2str6(const uint8_t addr[16], int flags);
/* "192.0.2.1:5351" or "[2001:db8::1]:5351". */
ZVRT_API const char *csock_sockaddr2str(const csock_sockaddr *sa);

/* Sets family, address and port (host order) from an inaddr. */
ZVRT_API void csock_sockaddr_set_inaddr(csock_sockaddr *sa, const inaddr *a, uint16_t port);
/* Changes the family; the address becomes the family's any address when
 * the family changes. */
ZVRT_API void csock_sockaddr_set_family(csock_sockaddr *sa, int family);
/* Sets the port (host order). */
ZVRT_API void csock_sockaddr_set_port(csock_sockaddr *sa, uint16_t port);
/* Splits into address and port (host order); -1 for an unsupported family. */
ZVRT_API int csock_sockaddr_get(const csock_sockaddr *sa, inaddr *a, uint16_t *port);
/* Non-zero when both hold the same address (ports are not compared). */
ZVRT_API int csock_sockaddr_inaddr_eq(const csock_sockaddr *a, const csock_sockaddr *b);
/* An IPv4-mapped IPv6 socket address becomes a plain IPv4 one. */
ZVRT_API void csock_sockaddr_normalize_ipv4_prefered(csock_sockaddr *sa);
/* Non-zero for a loopback address (127/8, ::1, ::ffff:127/104). */
ZVRT_API int csock_sockaddr_is_local(const csock_sockaddr *sa);
/* 2 or 10; an IPv4-mapped IPv6 address counts as 2. */
ZVRT_API int csock_sockaddr_get_realfamily(const csock_sockaddr *sa);

ZVRT_END_DECLS

#endif
