// Proxy mode and the two callbacks of a context.
#include "ctx/ctx.h"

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
