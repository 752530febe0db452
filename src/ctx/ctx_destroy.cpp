// Destroying a context: its items end with PCPRESULT_SHUTDOWN first.
#include "ctx/ctx.h"
#include "lifecycle/reactions.h"

namespace {

void destroy_netlink(pcpc_ctx *ctx) {
  // The transport is the thread's and stays, with its kernel registration.
  for (pcpc_ctx **p = &ctx->transport->contexts; *p != nullptr; p = &(*p)->next) {
    if (*p != ctx) continue;
    *p = ctx->next;
    zv_free(ctx);
    return;
  }
  bugmsg("pcpc_destroy_nl: ctx not in list");
}

void destroy_socket(pcpc_ctx *ctx) {
  pcpc_transport *t = ctx->transport;
  if (t->client_sock != nullptr) csock_fastclose(t->client_sock);
  if (t->mcast_sock != nullptr) csock_fastclose(t->mcast_sock);
  t->client_sock = t->mcast_sock = nullptr;
  ctransmit_runtime_free(&t->reopen_rt);
  zv_free(t);
  zv_free(ctx);
}

}  // namespace

void pcpc_destroy(pcpc_ctx *ctx) {
  if (ctx == nullptr) return;
  ctimer_free_internal(&ctx->epoch_timer, 2);
  pcpc_walk_items(ctx, pcpc_item_shutdown, nullptr);
  if (pcpc_ctx_is_kind(ctx, PCPC_TRANSPORT_NETLINK))
    destroy_netlink(ctx);
  else if (pcpc_ctx_is_kind(ctx, PCPC_TRANSPORT_SOCKET))
    destroy_socket(ctx);
}
