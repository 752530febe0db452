// The epoch check of RFC 6887 section 8.5 and the delayed reaction of the
// items to a server restart or an ANNOUNCE.
#include <atomic>
#include <cstdint>

#include "ctx/ctx.h"
#include "items/item.h"
#include "lifecycle/reactions.h"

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

// A new number for each server life a context sees; unique in the
// process, so that an item moved to another context never finds its old
// life there. 0 stands for none.
std::atomic<uint32_t> last_life{0};
uint32_t new_life() {
  return ++last_life;
}

// The deltas of RFC 6887 section 8.5 from an epoch received at rxtime to
// epoch received now: client delta dc and server delta ds, both signed
// 32-bit; the sums are taken in 64 bits so that extreme values cannot
// overflow.
struct deltas {
  int64_t dc, ds;
};
deltas deltas_of(uint32_t last_epoch, uint32_t last_rxtime, uint32_t now, uint32_t epoch) {
  return {int32_t(now - last_rxtime), int32_t(epoch - last_epoch)};
}
// The server's clock went back by more than a second, or ran slower than
// ours by more than the slack (ds + 2 < dc - dc/16).
bool behind(uint32_t last_epoch, uint32_t last_rxtime, uint32_t now, uint32_t epoch) {
  if (uint64_t(epoch) + 1 < last_epoch) return true;
  const deltas d = deltas_of(last_epoch, last_rxtime, now, epoch);
  return d.ds + 2 < d.dc - d.dc / 16;
}

// RFC 6887 section 8.5: the server lost its state when
//   dc + 2 < ds - ds/16   or   ds + 2 < dc - dc/16
bool epoch_consistent(const pcpc_ctx *ctx, uint32_t now, uint32_t epoch) {
  if (behind(ctx->server_epoch, ctx->epoch_rxtime, now, epoch)) return false;
  const deltas d = deltas_of(ctx->server_epoch, ctx->epoch_rxtime, now, epoch);
  return !(d.dc + 2 < d.ds - d.ds / 16);
}

// The server kept its state (an answer or an ANNOUNCE with a consistent
// epoch).
void epoch_kept(pcpc_ctx *ctx, pcpitem *item) {
  if (item) return;
  // An ANNOUNCE: items that wait for the server try again, also those its
  // error answers held back.
  pcpc_walk_items(ctx, pcpc_item_error_news, nullptr);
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
  ctx->epoch_life = new_life();
  if (ctx->proxy && ctx->epoch_changed_cb) {
    ctx->epoch_changed_cb(ctx);
    return;
  }
  const uint32_t random = utillib_random();
  pcpc_walk_items(ctx, pcpc_item_error_news, nullptr);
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

// Takes the epoch into the context; true when the server kept its state.
// The first epoch a context sees always counts as a restart.
bool take_epoch(pcpc_ctx *ctx, uint32_t epoch) {
  const uint32_t now = uint32_t(ctimer_elapsedsecs());
  const bool kept = ctx->epoch_known && epoch_consistent(ctx, now, epoch);
  ctx->epoch_known = 1;
  ctx->server_epoch = epoch;
  ctx->epoch_rxtime = now;
  return kept;
}

}  // namespace

void pcpc_check_epoch(pcpc_ctx *ctx, pcpitem *item, uint32_t epoch) {
  if (!ctx) return;
  if (take_epoch(ctx, epoch))
    epoch_kept(ctx, item);
  else
    epoch_restart(ctx, item);
}

void pcpc_check_epoch_of_older(pcpc_ctx *ctx, uint32_t epoch) {
  if (ctx && !take_epoch(ctx, epoch)) epoch_restart(ctx, nullptr);
}

// A restart the epoch check noticed starts a new life, in which the items'
// earlier epochs say nothing. An older copy starts one too when its epoch
// shows a restart; the copy's own epoch then stands for the item, so that
// a second copy of it is held back as well, while the answer to the next
// retransmission of a server that did restart has moved on and is taken.
bool pcpc_answer_is_older(const pcpc_ctx *ctx, const pcpitem *item, uint32_t epoch) {
  if (!ctx || !(item->answer_flags & PCPC_ANSWER_SEEN) || item->answer_life != ctx->epoch_life) return false;
  if ((item->answer_flags & PCPC_ANSWER_HELD_BACK) && int32_t(epoch - item->answer_epoch) <= 0) return true;
  return behind(item->answer_epoch, item->answer_rxtime, uint32_t(ctimer_elapsedsecs()), epoch);
}

void pcpc_answer_seen(const pcpc_ctx *ctx, pcpitem *item, uint32_t epoch, bool held_back) {
  if (!ctx) return;
  item->answer_epoch = epoch;
  item->answer_rxtime = uint32_t(ctimer_elapsedsecs());
  item->answer_life = ctx->epoch_life;
  item->answer_flags = held_back ? PCPC_ANSWER_SEEN | PCPC_ANSWER_HELD_BACK : uint32_t(PCPC_ANSWER_SEEN);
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
