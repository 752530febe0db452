// The companion of the state machine for time: the item timer's arming
// rule (renewal points at growing fractions of the granted lifetime, RFC
// 6887 section 11.2.1 style, the end of the wanted lifetime, or with proxy
// the end of the granted lifetime), the retransmission profiles, and what
// the item timer and the two retransmission runtimes do when they fire.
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
// renewal point is left. *spread_point says the point was drawn from a
// renewal window of at least a second.
bool pcpc_item_timer_delay(pcpitem *item, uint32_t now, uint32_t *delay, bool *spread_point) {
  *spread_point = false;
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
    if (spread != 0) point += utillib_random_spread() % spread;
    // A row whose window has begun is passed: a renewal given up inside a
    // window goes on to the next row instead of drawing the same one again.
    if (now < base) {
      *delay = point - now;
      *spread_point = spread != 0;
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
  bool spread_point = false;
  if (!pcpc_item_timer_delay(item, now, &delay, &spread_point)) return -1;
  // A renewal point drawn from a window fires on the next whole second of
  // the clock (less than a second later, still inside the window), so that
  // the renewals of one second are one timer round and their requests
  // leave together instead of one wake-up each. (Points beyond 40 days
  // stay in seconds: their milliseconds would not fit a 32-bit timer.)
  int armed;
  if (spread_point && delay < 40u * 86400u) {
    const uint64_t now_ms = zvrt_clock_now_ms();
    const uint64_t due_ms = (now_ms + uint64_t{delay} * 1000u + 999u) / 1000u * 1000u;
    armed = ctimer_setup_internal(&item->timer_store, &item->timer, 2, 2, static_cast<unsigned long>(due_ms - now_ms),
                                  1000, pcpc_item_timer, item, 0, 0);
    if (armed >= 0) item->endtime = static_cast<uint32_t>(due_ms / 1000u);
  } else {
    armed = ctimer_setup_internal(&item->timer_store, &item->timer, 2, 0, delay, 1, pcpc_item_timer, item, 0, 0);
    if (armed >= 0) item->endtime = now + delay;
  }
  if (armed < 0) {
    errmsg("pcpitem_set_timer: failed: %s", pcpc_item_name(item));
    return PCPC_TIMER_FAILED;
  }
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

// What the item timer and the two retransmission runtimes do when they
// fire.
uint64_t pcpc_item_renew_wait_ms(const pcpitem *item) {
  if (item->renew_sent_ms == 0) return 0;
  const uint64_t now = zvrt_clock_now_ms();
  const uint64_t open = item->renew_sent_ms + PCPC_RENEW_GAP_MS;
  return open > now ? open - now : 0;
}

void pcpc_item_start_rt(pcpitem *item) {
  const uint32_t *profile = item->state == PCPC_STATE_RENEWING ? pcpc_renew_rt_profile : pcpc_rt_profile;
  if (ctransmit_runtime_start("pcp_rt", &item->rt, profile, pcpc_item_rt_handler, pcpc_item_rt_timeout_handler, item) <
      0)
    errmsg("pcpc_item_execute: %s: retransmission not started", pcpc_item_name(item));
}

void pcpc_item_restart_ec(pcpitem *item) {
  ctransmit_runtime *ec = pcpc_item_ec_runtime(item);
  if (ec != nullptr) ctransmit_runtime_stop(ec);
  if (ec == nullptr || ctransmit_runtime_start("pcp_ec", ec, pcpc_ec_profile, pcpc_item_ec_handler, nullptr, item) < 0)
    errmsg("pcpc_item_errorcheck: %s: retries not started", pcpc_item_name(item));
}

void pcpc_item_timer(ctimer *, void *arg) {
  auto *item = static_cast<pcpitem *>(arg);
  if (!item->ctx) {
    bugmsg("pcpc_item_timer: %s: ctx not set", pcpc_item_name(item));
    return;
  }
  uint32_t now = static_cast<uint32_t>(ctimer_elapsedsecs());
  bool finite = item->wanted_lifetime < INFINITE_LIFETIME;
  if (item->proxy || (finite && item->start_time + item->wanted_lifetime <= now)) {
    pcpc_item_complete(item, PCPRESULT_LIFETIME_EXCEEDED, PCP_RESULT_SUCCESS);
    return;
  }
  // A renewal point less than 4 s after the last request of the renewal
  // waits, in whole seconds, until the gap is there (a short grant, or a
  // retransmission just before the point).
  if (!item->proxy && (item->state == PCPC_STATE_ACTIVE || item->state == PCPC_STATE_RENEWING)) {
    const uint64_t wait = pcpc_item_renew_wait_ms(item);
    const unsigned long wait_s = static_cast<unsigned long>((wait + 999) / 1000);
    if (wait != 0 &&
        ctimer_setup_internal(&item->timer_store, &item->timer, 2, 0, wait_s, 1, pcpc_item_timer, item, 0, 0) >= 0) {
      item->endtime = now + static_cast<uint32_t>(wait_s);
      return;
    }
  }
  // An error answer's lifetime holds the retries of an item in errorcheck
  // back; the timer comes again when it is over.
  if (!item->proxy && item->state == PCPC_STATE_ERRORCHECK && pcpc_item_retry_held(item)) {
    const uint64_t left = item->error_hold_ms - zvrt_clock_now_ms();
    if (ctimer_setup_internal(&item->timer_store, &item->timer, 2, 2, static_cast<unsigned long>(left), 1000,
                              pcpc_item_timer, item, 0, 0) >= 0)
      item->endtime = now + static_cast<uint32_t>((left + 999) / 1000);
    return;
  }
  pcpc_item_watch watch(item);
  // The request runtime never gives up on a renewal: one still unanswered
  // at the next renewal point counts as given up there. That arms the
  // following point, or, at the end of the granted lifetime, sends the
  // item into errorcheck and tells the caller.
  bool was_active = item->state == PCPC_STATE_ACTIVE;
  if (item->state == PCPC_STATE_RENEWING) {
    pcpc_item_complete(item, PCPRESULT_NO_ANSWER, PCP_RESULT_NETWORK_FAILURE);
    if (watch.gone() || item->state != PCPC_STATE_RENEWING) return;
  }
  // The retry at the end of an error's lifetime starts the errorcheck
  // schedule again: a point of the old one just behind it would send the
  // request again while the server is still busy with it.
  if (!item->proxy && item->state == PCPC_STATE_ERRORCHECK) pcpc_item_restart_ec(item);
  // A renewal point: ask for what is left of the wanted lifetime.
  uint32_t hint = finite ? item->start_time + item->wanted_lifetime - now : INFINITE_LIFETIME;
  pcpc_item_execute(item, 1, hint, 0);
  if (watch.gone()) return;
  // A new renewal waits for its answer until the next renewal point (a
  // renewal sent again had that point armed by its completion above). With
  // no point left (a grant too short to have one) it waits as long as the
  // gap between renewals, the earliest moment another one may go.
  if (was_active && item->state == PCPC_STATE_RENEWING && pcpitem_set_timer(item) != 0) {
    const unsigned long gap_s = PCPC_RENEW_GAP_MS / 1000;
    if (ctimer_setup_internal(&item->timer_store, &item->timer, 2, 0, gap_s, 1, pcpc_item_timer, item, 0, 0) >= 0)
      item->endtime = now + static_cast<uint32_t>(gap_s);
    else
      pcpc_item_complete(item, PCPRESULT_NO_ANSWER, PCP_RESULT_NETWORK_FAILURE);
  }
}

namespace {

// A removal the server never answers is not sent for ever: once the
// mapping it removes has run out on the server anyway (its granted
// lifetime from the last success; for a mapping never confirmed, the
// longest lifetime this context asks for), there is nothing left to
// remove.
bool removal_is_moot(const pcpitem *item) {
  uint32_t now = static_cast<uint32_t>(ctimer_elapsedsecs());
  uint32_t since = item->lasttime != 0 ? item->lasttime : item->start_time;
  uint32_t span = item->lasttime != 0 ? item->lifetime : item->ctx->max_lifetime;
  return now - since >= span;
}

}  // namespace

void pcpc_item_rt_handler(ctransmit_runtime *, void *arg) {
  auto *item = static_cast<pcpitem *>(arg);
  if (!item->ctx) {
    bugmsg("%s: %s: ctx not set", "pcpc_item_rt_handler", pcpc_item_name(item));
    return;
  }
  if (item->state == PCPC_STATE_DEACTIVATING && removal_is_moot(item)) {
    pcpc_item_complete(item, PCPRESULT_NO_ANSWER, PCP_RESULT_NETWORK_FAILURE);
    return;
  }
  if (!ctransmit_rt_advance(&item->rt)) {
    pcpc_item_complete(item, PCPRESULT_NO_ANSWER, PCP_RESULT_NETWORK_FAILURE);
    return;
  }
  ctransmit_setup_rt_timer(&item->rt);
  // The renewal schedule keeps its points 4 s apart; a point that another
  // request of the renewal came too close to is left out.
  if (item->state == PCPC_STATE_RENEWING && pcpc_item_renew_wait_ms(item) != 0) return;
  pcpc_item_execute(item, item->state == PCPC_STATE_DEACTIVATING ? 0 : 1, 0, 1);
}

void pcpc_item_rt_timeout_handler(ctransmit_runtime *, void *arg) {
  auto *item = static_cast<pcpitem *>(arg);
  if (!item->ctx) {
    bugmsg("%s: %s: ctx not set", "pcpc_item_rt_timeout_handler", pcpc_item_name(item));
    return;
  }
  pcpc_item_complete(item, PCPRESULT_NO_ANSWER, PCP_RESULT_NETWORK_FAILURE);
}

void pcpc_item_ec_handler(ctransmit_runtime *, void *arg) {
  auto *item = static_cast<pcpitem *>(arg);
  if (!item->ctx) {
    bugmsg("%s: %s: ctx not set", "pcpc_item_ec_handler", pcpc_item_name(item));
    return;
  }
  if (!ctransmit_rt_advance(pcpc_item_ec(item))) {
    ctransmit_runtime_stop(pcpc_item_ec(item));
    return;
  }
  ctransmit_setup_rt_timer(pcpc_item_ec(item));
  // Not before the error's lifetime is over: the item timer retries then.
  if (!item->proxy && pcpc_item_retry_held(item)) return;
  pcpc_item_stop_request(item);
  if (item->proxy)
    pcpitem_set_timer(item);
  else
    ctimer_unsetup_internal(&item->timer, 2);
  pcpc_item_execute(item, 1, 0, 0);
}
