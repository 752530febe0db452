// Socket contexts: UDP to an upstream PCP server on port 5351, ANNOUNCE
// messages on the all-hosts multicast group, port 5350.
#include "core/resource.h"
#include "ctx/ctx.h"
#include "items/item.h"
#include "lifecycle/reactions.h"
#include "reports/debug.h"
#include "udp/udp.h"
#include "wire/codec.h"

namespace {

void free_context(pcpc_ctx *ctx) {
  ctransmit_runtime_free(&ctx->transport->reopen_rt);
  zv_free(ctx->transport);
  zv_free(ctx);
}

// RFC 6887 section 14.1: a client may send an ANNOUNCE request to learn the
// server's epoch. The answer gives the context its first epoch.
int send_announce(pcpc_ctx *ctx) {
  uint8_t request[PCPC_HEADER_LEN];
  int len = pcpc_encode_announce(ctx, request, sizeof request);
  return len > 0 ? ctx->send(ctx, request, static_cast<size_t>(len)) : -1;
}

// The encoder writes every byte of the request, padding included.
int send_request(pcpitem *item, uint32_t lifetime) {
  pcpc_ctx *ctx = item->ctx;
  if (!ctx->send) return -1;
  static thread_local uint8_t buffer[PCPC_REQUEST_BUFSIZE];
  int len = pcpc_encode_request(item, lifetime, buffer);
  return len > 0 ? ctx->send(ctx, buffer, static_cast<size_t>(len)) : -1;
}

void close_context(pcpc_ctx *ctx) {
  pcpc_transport *t = ctx->transport;
  if (t->client_sock != nullptr) csock_fastclose(t->client_sock);
  if (t->mcast_sock != nullptr) csock_fastclose(t->mcast_sock);
  t->client_sock = t->mcast_sock = nullptr;
  ctransmit_runtime_free(&t->reopen_rt);
  zv_free(t);
  zv_free(ctx);
}

// New sockets towards the server's address. The fields are none before the
// close, so the close notification of the sockets does not act on them.
int reopen_sockets(pcpc_ctx *ctx) {
  pcpc_transport *t = ctx->transport;
  csock *client = t->client_sock;
  csock *mcast = t->mcast_sock;
  t->client_sock = nullptr;
  t->mcast_sock = nullptr;
  if (client != nullptr) csock_close(client, 0);
  if (mcast != nullptr) csock_close(mcast, 0);
  return pcpc_open_sockets(ctx);
}

}  // namespace

const pcpc_transport_ops pcpc_udp_ops = {
    PCPC_TRANSPORT_SOCKET, send_request, send_request, send_announce, close_context, reopen_sockets,
};

pcpc_ctx *pcpc_create_sk(const inaddr *server, uint32_t max_lifetime) {
  pcpc_debug_register();
  if (server == nullptr || (server->family != AF_INET && server->family != AF_INET6)) {
    bugmsg("pcpc_create_sk: need a server address");
    return nullptr;
  }
  auto *ctx = static_cast<pcpc_ctx *>(zv_calloc(1, sizeof(pcpc_ctx)));
  if (ctx == nullptr) {
    pcpc_note_resource_failure();
    errmsg("pcpc_create(%s) failed", csock_inaddr2str(server, 0));
    return nullptr;
  }
  auto *transport = static_cast<pcpc_transport *>(zv_calloc(1, sizeof(pcpc_transport)));
  if (transport == nullptr) {
    pcpc_note_resource_failure();
    errmsg("pcpc_create(%s) failed (transport: malloc() failed)", csock_inaddr2str(server, 0));
    zv_free(ctx);
    return nullptr;
  }
  transport->ops = &pcpc_udp_ops;
  csock_sockaddr_set_inaddr(&transport->server_sa, server, PCPC_SERVER_PORT);
  ctx->transport = transport;
  ctx->max_lifetime = max_lifetime != 0 ? max_lifetime : PCPC_DEFAULT_MAX_LIFETIME;
  ctx->family = server->family;
  if (pcpc_open_sockets(ctx) != 0) {
    free_context(ctx);
    return nullptr;
  }
  ctx->send = pcpc_udp_send;
  transport->ops->send_announce(ctx);
  return ctx;
}

int pcpc_update_sk(pcpc_ctx *ctx, const inaddr *server) {
  if (server == nullptr || ctx->family != server->family || !pcpc_ctx_is_kind(ctx, PCPC_TRANSPORT_SOCKET)) return 1;
  pcpc_transport *t = ctx->transport;
  csock_sockaddr sa{};
  csock_sockaddr_set_inaddr(&sa, server, PCPC_SERVER_PORT);
  if (csock_sockaddr_inaddr_eq(&sa, &t->server_sa)) return 0;
  t->server_sa = sa;
  if (t->ops->reopen(ctx) != 0) return -1;
  pcpc_walk_items(ctx, pcpc_item_update_internal_address, nullptr);
  return 0;
}
