// The UDP transport of a socket context: the creation of socket contexts,
// the client socket towards the server's port 5351, the multicast socket
// on port 5350 for ANNOUNCE messages and the reopening of a failed client
// socket. This folder may call wire/, ctx/ and what lies below them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ctx/ctx.h"

enum : uint16_t {
  PCPC_SERVER_PORT = 5351,
  PCPC_ANNOUNCE_PORT = 5350,
};
enum : size_t { PCPC_SOCKET_BUFSIZE = 2048 };

// Opens the client and the multicast socket of a socket context and takes
// local_addr and local_port from the client socket. 0, or -1 (logged).
int pcpc_open_sockets(pcpc_ctx *ctx);

// The context's send: copies the request and queues it on the client
// socket. 0 on success, non-zero on failure; the caller keeps its bytes.
int pcpc_udp_send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len);

// Free callback of both sockets: releases a datagram copy.
void pcpc_sendbuf_free(csock *sk, void *arg, const csock_sockaddr *to, void *buf, size_t len);

// Receive callbacks of the client and the multicast socket (arg: context).
// Look-ahead of the client socket's receive batches: warms the cache for
// the answers about to be delivered.
void pcpc_dgramahead(csock *sk, void *arg, const uint8_t *buf, size_t len, int near);
// Gathering of the client socket's answers: 1 ms while the send window
// holds at least 256 requests in flight (a burst), else none.
unsigned pcpc_dgramgather(csock *sk, void *arg, unsigned got);
void pcpc_dgramrcv(csock *sk, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len);
void pcpc_mcastrcv(csock *sk, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len);

// Error handler of the client socket and close callback of both sockets.
void pcpc_errorcb(csock *sk, void *arg);
void pcpc_closecb(csock *sk, void *arg);

// Step handler of the "pcpc_reopen" runtime (arg: context).
void pcpc_reopen(ctransmit_runtime *rt, void *arg);

// The operations of the UDP transport.
extern const pcpc_transport_ops pcpc_udp_ops;
