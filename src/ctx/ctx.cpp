// Destroying a context (its items end with PCPRESULT_SHUTDOWN first), its
// kind, proxy mode and its two callbacks.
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

// Proxy mode and the two callbacks of a context.
namespace {

int proxy_step(pcpitem *item, void *) {
  item->proxy = 1;
  return 0;
}

}  // namespace

int pcpc_set_proxy_mode(pcpc_ctx *ctx) {
  ctx->proxy = 1;
  return pcpc_walk_items(ctx, proxy_step, nullptr);
}

void pcpc_set_got_announce_cb(pcpc_ctx *ctx, pcpc_ctx_cb cb) {
  ctx->got_announce_cb = cb;
}

void pcpc_set_epoch_changed_cb(pcpc_ctx *ctx, pcpc_ctx_cb cb) {
  ctx->epoch_changed_cb = cb;
}

bool pcpc_ctx_is_kind(const pcpc_ctx *ctx, int32_t kind) {
  return ctx->transport != nullptr && ctx->transport->kind == kind;
}
