// The item timer's arming rule: renewal points at growing fractions of the
// granted lifetime (RFC 6887 section 11.2.1 style), the end of the wanted
// lifetime, or with proxy the end of the granted lifetime.
#include "lifecycle/renewal.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"

const pcpc_renewal_row pcpc_renewal_table[5] = {
    {1, 2, 1, 8},   // half the lifetime, spread by up to an eighth
    {3, 4, 1, 16},  // three quarters, spread by up to a sixteenth
    {7, 8, 1, 32},  // seven eighths, spread by up to a thirty-second
    {1, 1, 0, 1},   // the end of the lifetime
    {0, 0, 0, 0},
};

namespace {

enum : uint32_t { PCPC_LIFETIME_FINITE_MAX = INFINITE_LIFETIME - 1 };

// Seconds from now to the next point of the item timer; false when no
// renewal point is left.
bool pcpc_item_timer_delay(pcpitem *item, uint32_t now, uint32_t *delay) {
  uint32_t max_lifetime = item->ctx->max_lifetime;
  if (item->proxy) {
    if (item->lasttime == 0) item->lasttime = item->start_time;
    if (item->lifetime >= 1 && item->lifetime <= PCPC_LIFETIME_FINITE_MAX) {
      uint32_t end = item->lasttime + item->lifetime;
      *delay = end > now ? end - now : 0;
    } else {
      *delay = max_lifetime;
    }
    return true;
  }
  uint32_t rest = INFINITE_LIFETIME;
  if (item->wanted_lifetime <= PCPC_LIFETIME_FINITE_MAX) {
    uint32_t end = item->start_time + item->wanted_lifetime;
    rest = end > now ? end - now : 0;
  }
  uint32_t granted = item->lifetime;
  // What is left of the granted lifetime: all of it right after a success,
  // less when a renewal went unanswered since.
  uint32_t held = granted;
  if (granted <= PCPC_LIFETIME_FINITE_MAX) {
    uint32_t end = item->lasttime + granted;
    held = end > now ? end - now : 0;
  }
  if (rest < held) {
    // The wanted lifetime ends first; the timer will find it over.
    *delay = rest;
    return true;
  }
  if (granted > PCPC_LIFETIME_FINITE_MAX) granted = max_lifetime;
  for (const pcpc_renewal_row *row = pcpc_renewal_table; row->num != 0; ++row) {
    uint32_t base = item->lasttime + (row->num * granted) / row->den;
    uint32_t spread = (row->rnum * granted) / row->rden;
    uint32_t point = base;
    if (spread != 0) point += utillib_random() % spread;
    // A row whose window has begun is passed: a renewal given up inside a
    // window goes on to the next row instead of drawing the same one again.
    if (now < base) {
      *delay = point - now;
      return true;
    }
  }
  return false;
}

}  // namespace

int pcpitem_set_timer(pcpitem *item) {
  if (!item->ctx) {
    bugmsg("pcpitem_set_timer: %s: ctx not set", pcpc_item_name(item));
    return -1;
  }
  uint32_t now = static_cast<uint32_t>(ctimer_elapsedsecs());
  uint32_t delay = 0;
  if (!pcpc_item_timer_delay(item, now, &delay)) return -1;
  if (ctimer_setup_internal(nullptr, &item->timer, 2, 0, delay, 1, pcpc_item_timer, item, 0, 0) < 0) {
    errmsg("pcpitem_set_timer: failed: %s", pcpc_item_name(item));
    return PCPC_TIMER_FAILED;
  }
  item->endtime = now + delay;
  return 0;
}

int pcpc_item_get_time_left(const pcpitem *item, uint32_t *secs_out) {
  if (!pcpc_item_is_active(item)) return -1;
  uint32_t now = static_cast<uint32_t>(ctimer_elapsedsecs());
  if (secs_out) *secs_out = item->endtime > now ? item->endtime - now : 0;
  return 0;
}

int pcpc_renew_ok(const pcpitem *item) {
  if (pcpc_reply_pending(item)) return 1;
  return item->lasttime + 10 <= static_cast<uint32_t>(ctimer_elapsedsecs()) ? 1 : 0;
}

// Retransmission profiles: {units per second, initial interval, largest
// interval, largest count, largest duration, spread, flags, growth}.
// Requests: RFC 6887 section 8.1.1, IRT 3 s doubling up to MRT 1024 s,
// without count or duration limit, each interval spread by up to a tenth
// of itself either way.
const uint32_t pcpc_rt_profile[8] = {1000, 3000, 1024000, 0, 0, 100, 2, 2};
// Renewals of a held mapping: the same schedule from 4.5 s on, so that
// even with the spread (4.05 to 4.95 s) no two requests of a renewal are
// less than 4 s apart (RFC 6887 section 11.2.1) and none meets a renewal
// point held back to 4 s exactly.
const uint32_t pcpc_renew_rt_profile[8] = {1000, 4500, 1024000, 0, 0, 100, 2, 2};
// Errorcheck retries: 4 s doubling without end, spread by 2 s; the send
// count goes on across restarts.
const uint32_t pcpc_ec_profile[8] = {1000, 4000, 0, 0, 0, 2000, 1, 2};
// Reopening a failed server socket: 2 s doubling up to 10 s.
const uint32_t pcpc_reopen_profile[8] = {1, 2, 10, 0, 0, 0, 0, 2};
