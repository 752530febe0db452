// The epoch check of RFC 6887 section 8.5 and the delayed reaction of the
// items to a server restart or an ANNOUNCE.
#include <cstdint>

#include "lifecycle/reactions.h"
#include "udp/udp.h"

namespace {

// The reaction waits 100 to 4999 ms, so that the clients behind one server
// do not all send at the same moment. A reaction already armed keeps its
// deadline and takes on what the later event asks for: a stream of
// announcements must not push the refresh after a restart back for ever.
int arm_epoch_timer(pcpc_ctx *ctx, uint32_t random) {
  if (ctimer_is_running(&ctx->epoch_timer)) return 0;
  const unsigned long delay_ms = 100 + random % 4900;
  return ctimer_setup_internal(nullptr, &ctx->epoch_timer, 2, 2, delay_ms, 1000, pcpc_epoch_timer_handler, ctx, 0, 0);
}

// RFC 6887 section 8.5: with client delta dc and server delta ds, the
// server lost its state when
//   dc + 2 < ds - ds/16   or   ds + 2 < dc - dc/16
// Both deltas are signed 32-bit; the sums are taken in 64 bits so that
// extreme values cannot overflow.
bool epoch_consistent(const pcpc_ctx *ctx, uint32_t now, uint32_t epoch) {
  if (uint64_t(epoch) + 1 < ctx->server_epoch) return false;  // went back by more than a second
  const int64_t dc = int32_t(now - ctx->epoch_rxtime);
  const int64_t ds = int32_t(epoch - ctx->server_epoch);
  return !(dc + 2 < ds - ds / 16 || ds + 2 < dc - dc / 16);
}

// The server kept its state (an answer or an ANNOUNCE with a consistent
// epoch).
void epoch_kept(pcpc_ctx *ctx, pcpitem *item) {
  if (item) return;
  // An ANNOUNCE: items that wait for the server try again.
  if (ctx->proxy && ctx->got_announce_cb) {
    ctx->got_announce_cb(ctx);
    return;
  }
  if (arm_epoch_timer(ctx, utillib_random()) < 0) {
    pcpc_walk_items(ctx, pcpc_item_errorcheck_retry, nullptr);
    pcpc_walk_items(ctx, pcpc_item_announce_retry, nullptr);
  } else {
    ctx->retry_due = 1;
  }
  if (ctx->got_announce_cb) ctx->got_announce_cb(ctx);
}

// The server lost its state: every active item but the answering one sends
// its request again after the delay.
void epoch_restart(pcpc_ctx *ctx, pcpitem *item) {
  if (ctx->proxy && ctx->epoch_changed_cb) {
    ctx->epoch_changed_cb(ctx);
    return;
  }
  const uint32_t random = utillib_random();
  pcpc_walk_items(ctx, pcpc_item_epoch_mark, item);
  if (arm_epoch_timer(ctx, random) < 0) {
    pcpc_walk_items(ctx, pcpc_item_epoch_refresh, item);
    pcpc_walk_items(ctx, pcpc_item_errorcheck_retry, item);
  } else {
    ctx->refresh_due = 1;
    ctx->epoch_item = item;
  }
  if (ctx->epoch_changed_cb) ctx->epoch_changed_cb(ctx);
}

}  // namespace

void pcpc_check_epoch(pcpc_ctx *ctx, pcpitem *item, uint32_t epoch) {
  if (!ctx) return;
  const uint32_t now = uint32_t(ctimer_elapsedsecs());
  // The first epoch a context sees always counts as a restart.
  const bool kept = ctx->epoch_known && epoch_consistent(ctx, now, epoch);
  ctx->epoch_known = 1;
  ctx->server_epoch = epoch;
  ctx->epoch_rxtime = now;
  if (kept)
    epoch_kept(ctx, item);
  else
    epoch_restart(ctx, item);
}

void pcpc_epoch_timer_handler(ctimer *, void *arg) {
  pcpc_ctx *ctx = static_cast<pcpc_ctx *>(arg);
  if (!ctx) return;
  pcpitem *skip = ctx->epoch_item;
  const bool refresh = ctx->refresh_due, retry = ctx->retry_due;
  ctx->epoch_item = nullptr;
  ctx->refresh_due = 0;
  ctx->retry_due = 0;
  if (refresh) {
    pcpc_walk_items(ctx, pcpc_item_epoch_refresh, skip);
    pcpc_walk_items(ctx, pcpc_item_errorcheck_retry, skip);
    if (retry) pcpc_walk_items(ctx, pcpc_item_announce_retry, nullptr);
  } else if (retry) {
    pcpc_walk_items(ctx, pcpc_item_errorcheck_retry, skip);
    pcpc_walk_items(ctx, pcpc_item_announce_retry, nullptr);
  }
}
