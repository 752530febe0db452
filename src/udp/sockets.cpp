// The two sockets of a socket context: the client socket connected to the
// server's port 5351 and the multicast socket on port 5350, sending,
// receiving, socket errors and closes, and the reopening of a failed
// client socket.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "core/resource.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"
#include "lifecycle/renewal.h"
#include "udp/udp.h"
#include "wire/codec.h"

namespace {

constexpr uint32_t ALL_HOSTS_V4 = 0xE0000001;  // 224.0.0.1
constexpr const char *ALL_NODES_V6 = "ff02::1";

pcpc_ctx *ctx_of(void *arg) {
  pcpc_ctx *ctx = static_cast<pcpc_ctx *>(arg);
  return ctx && ctx->transport ? ctx : nullptr;
}

// The send window: the requests in flight on a client socket are bounded
// by what its receive buffer holds of their answers. The kernel counts
// each datagram with its overhead; kAnswerBudget covers an answer with
// options. The buffer asked for holds kMaxWindow answers; where the
// process may not go beyond the system's limit the window is smaller.
constexpr size_t kAnswerBudget = 2048;
constexpr uint32_t kMaxWindow = 512;
constexpr uint32_t kMinWindow = 8;

// While a burst keeps at least kGatherInFlight requests in flight, a
// wake-up that found only a few answers leaves the client socket unread
// for kGatherMs: the answers still on their way come together, one
// wake-up and one read for dozens instead of a few, while the server
// still has far more requests in hand than it answers in that time.
constexpr uint32_t kGatherInFlight = 256;
constexpr unsigned kGatherMs = 1;

uint32_t window_for(size_t held) {
  size_t w = held / kAnswerBudget;
  if (w > kMaxWindow) w = kMaxWindow;
  if (w < kMinWindow) w = kMinWindow;
  return uint32_t(w);
}

csock *open_client(pcpc_ctx *ctx) {
  return csock_dgramclient(&ctx->transport->server_sa, PCPC_SOCKET_BUFSIZE, pcpc_dgramrcv, pcpc_sendbuf_free,
                           pcpc_closecb, ctx);
}

// Describes a new client socket, takes the context's own address and port
// from it and installs its error handler.
void take_client(pcpc_ctx *ctx, csock *sk) {
  ctx->transport->client_sock = sk;
  csock_describe(sk, "pcp client");
  csock_set_lookahead(sk, pcpc_dgramahead);
  csock_set_gather(sk, pcpc_dgramgather);
  ctx->transport->window = window_for(csock_set_rcvbuf(sk, size_t{kMaxWindow} * kAnswerBudget));
  // A window made smaller by the new socket lets nothing more leave until
  // enough places are free; a larger one lets waiting requests go.
  pcpc_transport_pump(ctx->transport);
  inaddr local{};
  uint16_t port = 0;
  if (csock_getsockinaddr(sk, &local, &port) == 0) {
    inaddr2pcpaddr(ctx->family, &local, &ctx->local_addr);
    ctx->local_port = htons(port);
  }
  csock_set_error_handler(sk, pcpc_errorcb);
  ctx->transport->server_ifindex = csock_getsockifindex(sk);
}

// The client trusts only datagrams from its server's address. The client
// socket is connected and so filters already; the check stays for the
// multicast socket and for sockets that are not.
bool from_server(const pcpc_ctx *ctx, const csock_sockaddr *from) {
  if (!from) return false;
  csock_sockaddr src = *from;
  csock_sockaddr_normalize_ipv4_prefered(&src);
  return csock_sockaddr_inaddr_eq(&src, &ctx->transport->server_sa) != 0;
}

}  // namespace

int pcpc_open_sockets(pcpc_ctx *ctx) {
  pcpc_transport *t = ctx->transport;
  csock *client = open_client(ctx);
  if (!client) {
    pcpc_note_resource_errno(errno);
    errmsg("pcpc_create(%s) failed (dgramclient)", csock_sockaddr2str(&t->server_sa));
    return -1;
  }
  take_client(ctx, client);
  ctransmit_runtime_stop(&t->reopen_rt);

  // Bound to the any address of the family: a socket bound to a unicast
  // address would not receive what is sent to the group.
  csock_sockaddr bind_sa;
  std::memset(&bind_sa, 0, sizeof bind_sa);
  csock_sockaddr_set_family(&bind_sa, ctx->family);
  csock_sockaddr_set_port(&bind_sa, PCPC_ANNOUNCE_PORT);
  t->mcast_sock = csock_dgramserver(&bind_sa, PCPC_SOCKET_BUFSIZE, CSOCK_FLAG_SHARED, pcpc_mcastrcv, pcpc_sendbuf_free,
                                    pcpc_closecb, ctx);
  if (!t->mcast_sock) {
    pcpc_note_resource_errno(errno);
    errmsg("pcpc_create(%s) failed (dgramserver)", csock_sockaddr2str(&bind_sa));
    t->client_sock = nullptr;
    csock_fastclose(client);
    return -1;
  }
  csock_describe(t->mcast_sock, "pcp proxy multicast");
  if (ctx->family == AF_INET) {
    struct in_addr ifaddr {};
    csock_getsockaddr(t->client_sock, &ifaddr, nullptr);
    csock_join_multicast_group(t->mcast_sock, ALL_HOSTS_V4, ifaddr);
  } else {
    uint8_t group[16];
    if (csock_str2addr6(ALL_NODES_V6, group) == 0) csock_join_multicast_group6(t->mcast_sock, group, 0);
  }
  return 0;
}

int pcpc_udp_send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len) {
  pcpc_transport *t = ctx->transport;
  if (!t || !t->client_sock || !bytes || len == 0) return -1;
  return csock_send_datagram_copy(t->client_sock, &t->server_sa, bytes, len);
}

void pcpc_sendbuf_free(csock *, void *, const csock_sockaddr *, void *buf, size_t) {
  zv_free(buf);
}

unsigned pcpc_dgramgather(csock *, void *arg, unsigned) {
  const pcpc_ctx *ctx = ctx_of(arg);
  return ctx != nullptr && ctx->transport->in_flight >= kGatherInFlight ? kGatherMs : 0;
}

void pcpc_dgramahead(csock *, void *arg, const uint8_t *buf, size_t len, int near) {
  if (pcpc_ctx *ctx = ctx_of(arg)) pcpc_answer_prefetch(ctx, buf, len, near != 0);
}

void pcpc_dgramrcv(csock *, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len) {
  pcpc_ctx *ctx = ctx_of(arg);
  if (!ctx || !from_server(ctx, from)) return;
  if (pcpc_dispatch(ctx, buf, len) != PCPC_DISPATCH_ANSWER_REQUEST) return;
  // A request sent by the server: it is answered with UNSUPP_OPCODE and its
  // own bytes.
  uint8_t *answer = static_cast<uint8_t *>(zv_malloc(len));
  if (!answer) {
    errmsg("pcpc_dgramrcv: malloc failed");
    return;
  }
  if (pcpc_encode_unsupp_opcode(buf, len, answer) > 0) pcpc_udp_send(ctx, answer, len);
  zv_free(answer);
}

// An IPv6 server announces itself from its link-local address: an
// unsolicited ANNOUNCE from a link-local address on the interface towards
// the server counts as the server's. It can only make the client ask the
// configured server again.
bool from_server_link(const pcpc_ctx *ctx, const csock_sockaddr *from) {
  if (!from || from->sa.sa_family != AF_INET6 || ctx->transport->server_ifindex == 0) return false;
  const uint8_t *a = from->in6.sin6_addr.s6_addr;
  const bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  return link_local && from->in6.sin6_scope_id == ctx->transport->server_ifindex;
}

void pcpc_mcastrcv(csock *, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len) {
  pcpc_ctx *ctx = ctx_of(arg);
  if (!ctx || !(from_server(ctx, from) || from_server_link(ctx, from))) return;
  pcpc_dispatch_mcast(ctx, buf, len);
}

void pcpc_errorcb(csock *, void *arg) {
  pcpc_ctx *ctx = ctx_of(arg);
  if (!ctx) return;
  pcpc_walk_items(ctx, pcpc_item_network_error_steps, nullptr);
}

void pcpc_closecb(csock *sk, void *arg) {
  pcpc_ctx *ctx = ctx_of(arg);
  if (!ctx) return;
  pcpc_transport *t = ctx->transport;
  if (sk && sk == t->client_sock) {
    const int reason = csock_get_reason(sk);
    t->client_sock = nullptr;
    if (reason != CSOCK_REASON_NONE && reason != CSOCK_REASON_CLOSED) {
      errmsg("pcpc_closecb: reason %s, start reopen timer", csock_reason2str(reason));
      pcpc_walk_items(ctx, pcpc_item_network_error_steps, nullptr);
      ctransmit_runtime_start("pcpc_reopen", &t->reopen_rt, pcpc_reopen_profile, pcpc_reopen, nullptr, ctx);
    } else {
      pcpc_walk_items(ctx, pcpc_item_shutdown, nullptr);
    }
  } else if (sk && sk == t->mcast_sock) {
    t->mcast_sock = nullptr;  // opened again only with new sockets
  }
}

void pcpc_reopen(ctransmit_runtime *rt, void *arg) {
  pcpc_ctx *ctx = ctx_of(arg);
  if (!ctx) return;
  pcpc_transport *t = ctx->transport;
  if (t->client_sock) {  // opened meanwhile by an update of the context
    ctransmit_runtime_stop(&t->reopen_rt);
    return;
  }
  csock *sk = open_client(ctx);
  if (!sk) {
    errmsg("pcpc_create(%s) failed (dgramclient)", csock_sockaddr2str(&t->server_sa));
    ctransmit_rt_advance(rt);
    ctransmit_setup_rt_timer(rt);
    return;
  }
  take_client(ctx, sk);
  ctransmit_runtime_stop(&t->reopen_rt);
  pcpc_walk_items(ctx, pcpc_item_errorcheck_retry, nullptr);
}
