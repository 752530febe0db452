/* Socket layer.
 *
 * A socket is an opaque handle (csock *, 0 = none) owned by the thread that
 * created it; every callback runs on that thread's loop.
 *
 * Close reasons: CSOCK_REASON_NONE (0) and CSOCK_REASON_CLOSED (0x3100 =
 * 12544) mean an orderly close; every other value a failure.
 *
 * csock_close(sk, reason) closes at once (queued datagrams are tried once
 * more, without blocking), runs the close callbacks (the pushed stack, most
 * recent first, then the socket's own close callback) before it returns, and
 * hands any still queued buffer to the free callback. csock_fastclose closes
 * at once without any close callback (buffers still go to the free
 * callback). When the runtime itself closes a socket after a fatal error,
 * the close callbacks run from the loop with a failure reason. */
#ifndef ZVRT_CSOCK_H
#define ZVRT_CSOCK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "zvrt/addr.h"
#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

typedef struct csock csock;

enum {
  CSOCK_REASON_NONE = 0,
  CSOCK_REASON_CLOSED = 0x3100, /* orderly close by its owner */
  CSOCK_REASON_ERROR = 0x3200,  /* a failure; errno is added: 0x3200 + errno */
};

/* Flags of the bound sockets.
 * CSOCK_FLAG_SHARED (csock_dgramserver): the port may be shared by every
 * socket of every process that binds it (SO_REUSEADDR).
 * CSOCK_FLAG_DUALSTACK: an IPv6 socket bound to the any address takes IPv4
 * too, as IPv4-mapped addresses (IPV6_V6ONLY 0). Without it an IPv6 socket
 * serves IPv6 only (IPV6_V6ONLY 1). */
#define CSOCK_FLAG_SHARED 1
#define CSOCK_FLAG_DUALSTACK 2

typedef void (*csock_recv_cb)(csock *sk, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len);
/* Gets back a buffer handed to csock_send_datagram: (socket, argument,
 * destination, buffer, length). */
/* Sees each datagram of a received batch twice before it reaches the
 * receive callback, eight datagrams ahead (near 0) and four ahead (near
 * 1), so that the receiver can fetch into the cache what that datagram
 * will need, in two steps; it must not act on it. */
typedef void (*csock_ahead_cb)(csock *sk, void *arg, const uint8_t *buf, size_t len, int near);
/* Asked after a wake-up of a client datagram socket found fewer
 * datagrams waiting than one read takes (got, at least one): how many
 * milliseconds the socket shall be left unread, so that datagrams still
 * on their way come together in one wake-up and one read; 0 reads on at
 * once. For a client with many requests in flight, whose answers come
 * back to back. */
typedef unsigned (*csock_gather_cb)(csock *sk, void *arg, unsigned got);
typedef void (*csock_free_cb)(csock *sk, void *arg, const csock_sockaddr *to, void *buf, size_t len);
typedef void (*csock_close_cb)(csock *sk, void *arg);
typedef void (*csock_error_cb)(csock *sk, void *arg);
typedef void (*csock_closecb_fn)(csock *sk, void *data);
/* A new stream connection on a listening stream socket. */
typedef void (*csock_accept_cb)(csock *listener, void *arg, csock *conn);
/* Bytes read on a stream connection; len 0 = the peer closed. */
typedef void (*csock_stream_cb)(csock *conn, void *arg, const uint8_t *buf, size_t len);

/* UDP socket connected to `server`; 0 on failure. */
ZVRT_API csock *csock_dgramclient(const csock_sockaddr *server, size_t bufsize, csock_recv_cb recv,
                                  csock_free_cb free_cb, csock_close_cb close_cb, void *arg);
/* UDP socket bound to `bind_sa`; flags CSOCK_FLAG_SHARED,
 * CSOCK_FLAG_DUALSTACK; 0 on failure. */
ZVRT_API csock *csock_dgramserver(const csock_sockaddr *bind_sa, size_t bufsize, int flags, csock_recv_cb recv,
                                  csock_free_cb free_cb, csock_close_cb close_cb, void *arg);
/* Raw IP socket (SOCK_RAW) of `protocol` (1..254) bound to the address of
 * `bind_sa` (its port is not used): each datagram received (IPv4: with its
 * IP header) reaches recv; csock_send_datagram sends the payload to a
 * destination. Needs the right to open raw sockets; 0 on failure. */
ZVRT_API csock *csock_rawserver(const csock_sockaddr *bind_sa, int protocol, size_t bufsize, csock_recv_cb recv,
                                csock_free_cb free_cb, csock_close_cb close_cb, void *arg);
/* Listening TCP socket (SOCK_STREAM on IPv4/IPv6; flags
 * CSOCK_FLAG_DUALSTACK) or Unix stream socket (family AF_UNIX: as
 * csock_unixserver, flags not used); accepted connections reach accept_cb.
 * 0 on failure. */
ZVRT_API csock *csock_streamserver(const csock_sockaddr *bind_sa, int flags, csock_accept_cb accept_cb,
                                   csock_close_cb close_cb, void *arg);
/* Listening Unix stream socket at path (created with mode 0600). */
ZVRT_API csock *csock_unixserver(const char *path, csock_accept_cb accept_cb, csock_close_cb close_cb, void *arg);
/* Sets the read callback of an accepted stream connection. After the
 * callback saw the peer's close (len 0) the runtime closes the connection
 * with CSOCK_REASON_NONE; a broken connection closes with a failure reason.
 * Both run the close callbacks from the loop. */
ZVRT_API void csock_stream_set_reader(csock *conn, csock_stream_cb reader, void *arg);
/* Writes bytes to a stream connection (copied); 0 or -1. */
ZVRT_API int csock_stream_write(csock *conn, const void *buf, size_t len);

/* Queues a datagram and always takes the buffer: it comes back through the
 * free callback (on failure before this returns); without a free callback
 * it is released with slab_cbcontext_free. 0 = queued or sent. */
ZVRT_API int csock_send_datagram(csock *sk, const csock_sockaddr *to, void *buf, size_t len);
/* Sends bytes the caller keeps: tried at once, copied only when the
 * datagram has to wait in the queue. 0 = queued or sent. */
ZVRT_API int csock_send_datagram_copy(csock *sk, const csock_sockaddr *to, const void *buf, size_t len);
/* Asks for a receive buffer of `bytes` for a datagram socket (beyond the
 * system's limit when the process may); returns what the kernel grants
 * in its own accounting (which counts each datagram's overhead), 0 when
 * unknown. */
ZVRT_API size_t csock_set_rcvbuf(csock *sk, size_t bytes);
/* Look-ahead of a datagram socket's receive batches (see csock_ahead_cb);
 * null for none. */
ZVRT_API void csock_set_lookahead(csock *sk, csock_ahead_cb ahead);
/* Gathering of a client datagram socket's input (see csock_gather_cb);
 * null for none. */
ZVRT_API void csock_set_gather(csock *sk, csock_gather_cb gather);
/* Handler for errors reported on the socket (ICMP errors of a connected
 * UDP socket such as ECONNREFUSED); the socket stays open. */
ZVRT_API void csock_set_error_handler(csock *sk, csock_error_cb handler);
/* The last error seen by the socket (errno value), 0 if none. */
ZVRT_API int csock_get_error(csock *sk);
/* Name shown in messages (copied). */
ZVRT_API void csock_describe(csock *sk, const char *text);
ZVRT_API const char *csock_getsockname(csock *sk);
ZVRT_API int csock_close(csock *sk, int reason);
ZVRT_API void csock_fastclose(csock *sk);
/* The reason of the close in progress (valid inside close callbacks). */
ZVRT_API int csock_get_reason(csock *sk);
ZVRT_API const char *csock_reason2str(int reason);

/* Joins an IPv4 group (host order) on the interface with that IPv4
 * address; 0 or -1. A socket bound to a unicast address receives the
 * group too: the runtime joins through a companion socket bound to the
 * wildcard address and the same port (shared), whose datagrams reach this
 * socket's receive callback. */
ZVRT_API int csock_join_multicast_group(csock *sk, uint32_t group_host, struct in_addr ifaddr);
/* Joins an IPv6 group on the interface index (0 = default); 0 or -1. */
ZVRT_API int csock_join_multicast_group6(csock *sk, const uint8_t group[16], unsigned ifindex);

/* Local address and port (host order) of the socket; 0 or -1. A raw
 * socket's port is its protocol. */
ZVRT_API int csock_getsockinaddr(csock *sk, inaddr *addr, uint16_t *port);
/* Local IPv4 and/or IPv6 address (either output may be null); 0 or -1. */
ZVRT_API int csock_getsockaddr(csock *sk, struct in_addr *v4, struct in6_addr *v6);
/* Index of the interface that holds the socket's local address (for a
 * connected socket: the interface towards its peer); 0 when unknown. */
ZVRT_API unsigned csock_getsockifindex(csock *sk);
/* Bound local socket address; 0 or -1. */
ZVRT_API int csock_get_sockaddr(csock *sk, csock_sockaddr *out);
/* getsockopt on the socket (SO_PROTOCOL, SO_TYPE, IPV6_V6ONLY, ...); 0 or
 * -1 (errno set). */
ZVRT_API int csock_getsockopt(csock *sk, int level, int option, void *value, socklen_t *len);
/* The file descriptor (tests). */
ZVRT_API int csock_fd(csock *sk);

/* User data under a text key (compared as text): get gives the data or
 * null; set adds or replaces, 0 or -1 (no memory); unset removes it. The
 * entries go with the socket record. */
ZVRT_API void *csock_get_userdata(csock *sk, const char *key);
ZVRT_API int csock_set_userdata(csock *sk, const char *key, void *data);
ZVRT_API void csock_unset_userdata(csock *sk, const char *key);
/* Close callbacks (socket, data), run by csock_close and by a close of the
 * runtime (not by csock_fastclose), most recent first, each taken off
 * before it runs. push: 0 or -1 (no memory); pop removes the most recent
 * entry of that function and data, if any. */
ZVRT_API int csock_push_closecb(csock *sk, csock_closecb_fn fn, void *data);
ZVRT_API void csock_pop_closecb(csock *sk, csock_closecb_fn fn, void *data);

/* Formatted text onto a stream connection (a command reply); bytes written
 * or -1. */
ZVRT_API int csock_printf(csock *conn, const char *fmt, ...) ZVRT_PRINTF(2, 3);
/* The process-wide lock of shared text buffers. */
ZVRT_API void csock_tmpbuf_lock(void);
ZVRT_API void csock_tmpbuf_unlock(void);

/* Number of open sockets of the calling thread (tests). */
ZVRT_API unsigned long zvrt_csock_count(void);

ZVRT_END_DECLS

#endif
