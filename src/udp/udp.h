// The UDP transport of a socket context: the client socket towards the
// server's port 5351, the multicast socket on port 5350 for ANNOUNCE
// messages, the reopening of a failed client socket, and the epoch check
// with its delayed reaction (also used by the netlink transport).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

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
void pcpc_dgramrcv(csock *sk, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len);
void pcpc_mcastrcv(csock *sk, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len);

// Error handler of the client socket and close callback of both sockets.
void pcpc_errorcb(csock *sk, void *arg);
void pcpc_closecb(csock *sk, void *arg);

// Step handler of the "pcpc_reopen" runtime (arg: context).
void pcpc_reopen(ctransmit_runtime *rt, void *arg);

// The epoch check of RFC 6887 section 8.5: item is the item whose
// successful answer carried the epoch, or none for an ANNOUNCE.
void pcpc_check_epoch(pcpc_ctx *ctx, pcpitem *item, uint32_t epoch);

// A successful answer for the item that the server sent before the last
// one the item took: by the item's last epoch and the time it arrived, the
// answer's epoch lies further back than the epoch check's slack allows, in
// the same server life; after an older copy was held back, also any answer
// whose epoch did not move on from that copy's. Such an answer is not
// applied to the item.
bool pcpc_answer_is_older(const pcpc_ctx *ctx, const pcpitem *item, uint32_t epoch);
// The epoch check for such an older copy: the context reacts as to any
// epoch (a restart refreshes every active item, the answering one too),
// but a consistent one is no announcement.
void pcpc_check_epoch_of_older(pcpc_ctx *ctx, uint32_t epoch);
// Records the epoch of the successful answer the item takes, or of the
// older copy it held back (held_back 1).
void pcpc_answer_seen(const pcpc_ctx *ctx, pcpitem *item, uint32_t epoch, bool held_back);

// Handler of the context's epoch timer (arg: context).
void pcpc_epoch_timer_handler(ctimer *timer, void *arg);
