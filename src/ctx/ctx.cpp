// Destroying a context (its items end with PCPRESULT_SHUTDOWN first), its
// kind, proxy mode and its two callbacks.
#include "ctx/ctx.h"
#include "items/item.h"
#include "lifecycle/reactions.h"

void pcpc_destroy(pcpc_ctx *ctx) {
  if (ctx == nullptr) return;
  ctimer_free_internal(&ctx->epoch_timer, 2);
  pcpc_walk_items(ctx, pcpc_item_shutdown, nullptr);
  if (ctx->transport != nullptr && ctx->transport->ops != nullptr) ctx->transport->ops->close(ctx);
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
  return ctx->transport != nullptr && ctx->transport->ops != nullptr && ctx->transport->ops->kind == kind;
}
