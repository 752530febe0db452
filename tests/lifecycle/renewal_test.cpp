// Item timer and retransmission timing on the manual clock: renewal
// points, the end of the wanted and of the granted lifetime, and the
// RFC 6887 retransmission schedule of an unanswered request.
#include <gtest/gtest.h>

#include <set>

#include "answers.h"
#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/renewal.h"

namespace lifetest {
namespace {

using Events = std::vector<std::string>;

class Renewal : public ::testing::Test {
 protected:
  void TearDown() override { h.end_everything(); }

  // An item of a context that allows long lifetimes, active with the
  // granted lifetime since now.
  pcpitem *active_item(uint32_t granted, uint32_t wanted = 0) {
    pcpitem *item = h.map(ctx, 17, 5060, wanted);
    pcpc_item_activate(item);
    pcpc_item_success(item, granted, 0);
    return item;
  }

  Harness h;
  pcpc_ctx *ctx = h.make_ctx(2, 3600);
};

// Advances to a renewal point and on to the moment its renewal goes out:
// the point itself, or, when a request of the renewal came less than 4 s
// before it, the first whole second 4 s after that request. The requests
// of the item at that moment.
size_t renew_at_point(Harness &h, const pcpitem *item, uint32_t point) {
  uint64_t due = uint64_t{point} * 1000;
  h.advance_s(point - h.now());
  uint64_t last = 0;
  for (const Request &r : h.requests_of(item))
    if (r.at_ms < due) last = std::max(last, r.at_ms);
  if (last + PCPC_RENEW_GAP_MS > due) {
    due += (last + PCPC_RENEW_GAP_MS - due + 999) / 1000 * 1000;
    h.advance_ms(due - zvrt_clock_now_ms());
  }
  size_t n = 0;
  for (const Request &r : h.requests_of(item))
    if (r.at_ms == due) ++n;
  return n;
}

TEST_F(Renewal, RenewalPointsOfAnUnansweredRenewal) {
  std::set<uint32_t> first_points;
  for (int round = 0; round < 40; ++round) {
    uint32_t t = h.now();
    pcpitem *item = active_item(800);
    EXPECT_EQ(item->lasttime, t);
    // First point: half the lifetime plus up to an eighth.
    ASSERT_GE(item->endtime, t + 400);
    ASSERT_LE(item->endtime, t + 499);
    first_points.insert(item->endtime - t);
    h.requests.clear();
    h.advance_s(item->endtime - h.now());
    ASSERT_EQ(state_of(item), "renewing");
    ASSERT_EQ(h.requests_of(item).size(), 1u);
    EXPECT_EQ(h.requests_of(item)[0].lifetime, 3600u);
    // The renewal is given up at T + 550: next point at 3/4 plus up to 1/16.
    h.advance_s(t + 550 - h.now());
    pcpc_item_network_error(item);
    ASSERT_EQ(state_of(item), "renewing");
    EXPECT_FALSE(ctransmit_runtime_is_running(&item->rt));
    ASSERT_GE(item->endtime, t + 600);
    ASSERT_LE(item->endtime, t + 649);
    // That point sends the renewal again and waits for it until 7/8 plus up
    // to 1/32.
    uint32_t point = item->endtime;
    EXPECT_EQ(renew_at_point(h, item, point), 1u);
    ASSERT_EQ(state_of(item), "renewing");
    EXPECT_TRUE(ctransmit_runtime_is_running(&item->rt));
    ASSERT_GE(item->endtime, t + 700);
    ASSERT_LE(item->endtime, t + 724);
    // And that point once more, waiting until the end of the granted
    // lifetime exactly.
    point = item->endtime;
    EXPECT_EQ(renew_at_point(h, item, point), 1u);
    ASSERT_EQ(state_of(item), "renewing");
    EXPECT_EQ(item->endtime, t + 800);
    pcpc_item_delete(item);
    Server(h).reply(h.requests_of(item).back(), 0, 0);
  }
  EXPECT_GT(first_points.size(), 5u) << "the first point is not spread";
}

// A grant that comes within a second still gets its renewal point on a
// whole second of the clock, so that the renewals of one second go out in
// one timer round: never before half the lifetime after the grant, never
// after five eighths, and still spread.
TEST_F(Renewal, RenewalPointsOfGrantsWithinASecondAreWholeSeconds) {
  std::set<uint64_t> first_points;
  for (int round = 0; round < 40; ++round) {
    h.advance_ms(370);  // grants at changing fractions of a second
    const uint64_t granted_ms = zvrt_clock_now_ms();
    ASSERT_NE(granted_ms % 1000, 0u);
    pcpitem *item = active_item(800);
    h.requests.clear();
    const uint64_t point_ms = uint64_t{item->endtime} * 1000;
    ASSERT_GE(point_ms, granted_ms + 400 * 1000);
    ASSERT_LE(point_ms, granted_ms + 500 * 1000);
    first_points.insert(point_ms - granted_ms);
    h.advance_ms(point_ms - 1 - zvrt_clock_now_ms());
    EXPECT_TRUE(h.requests_of(item).empty()) << "renewed before its point";
    h.advance_ms(1);
    ASSERT_EQ(state_of(item), "renewing");
    ASSERT_EQ(h.requests_of(item).size(), 1u);
    EXPECT_EQ(h.requests_of(item)[0].at_ms, point_ms);
    pcpc_item_delete(item);
    Server(h).reply(h.requests_of(item).back(), 0, 0);
  }
  EXPECT_GT(first_points.size(), 5u) << "the first point is not spread";
}

// The server goes silent: the request runtime never gives up on the
// renewal, so each renewal point counts it as unanswered and sends it
// again, until the end of the granted lifetime sends the item into
// errorcheck.
TEST_F(Renewal, SilentServerRenewalEndsInErrorcheck) {
  for (int round = 0; round < 20; ++round) {
    uint32_t t = h.now();
    pcpitem *item = active_item(800);
    Track &tr = h.track(item);
    int told = tr.status_calls;  // the activation
    h.requests.clear();
    h.clear_events();
    const std::pair<uint32_t, uint32_t> windows[] = {{400, 499}, {600, 649}, {700, 724}};
    for (auto [from, to] : windows) {
      uint32_t point = item->endtime;
      ASSERT_GE(point, t + from);
      ASSERT_LE(point, t + to);
      EXPECT_EQ(renew_at_point(h, item, point), 1u) << "no renewal at T+" << point - t;
      ASSERT_EQ(state_of(item), "renewing") << "at T+" << point - t;
      EXPECT_TRUE(ctransmit_runtime_is_running(&item->rt));
      EXPECT_EQ(tr.status_calls, told);
    }
    EXPECT_EQ(item->endtime, t + 800);
    // The end of the grant, held back like a renewal point when a
    // retransmission went out less than 4 s before it.
    h.advance_s(t + 799 - h.now());
    uint64_t last = 0;
    for (const Request &r : h.requests_of(item)) last = std::max(last, r.at_ms);
    const uint64_t end_s = std::max<uint64_t>(t + 800, (last + PCPC_RENEW_GAP_MS + 999) / 1000);
    h.advance_s(static_cast<uint32_t>(end_s - 1 - h.now()));
    ASSERT_EQ(state_of(item), "renewing");
    h.clear_events();
    h.advance_s(1);
    EXPECT_EQ(state_of(item), "errorcheck");
    EXPECT_FALSE(ctransmit_runtime_is_running(&item->rt));
    EXPECT_TRUE(ctransmit_runtime_is_running(pcpc_item_ec(item)));
    Events told_now;
    for (const std::string &e : h.take_events(tr.id))
      if (e.rfind("send ", 0) != 0) told_now.push_back(e);  // retransmissions
    EXPECT_EQ(told_now, (Events{"puberr", "cb 1"}));
    EXPECT_EQ(item->result, PCPRESULT_NO_ANSWER);
    // The errorcheck runtime goes on retrying; the caller is not told again.
    size_t before = h.requests_of(item).size();
    h.advance_s(60);
    EXPECT_GT(h.requests_of(item).size(), before);
    EXPECT_EQ(tr.status_calls, told + 1);
    EXPECT_EQ(state_of(item), "errorcheck");
    pcpc_item_delete(item);
    h.next_turn();
  }
}

TEST_F(Renewal, AnswerAfterRenewalSentAgainMakesItemActive) {
  Server server(h);
  uint32_t t = h.now();
  pcpitem *item = active_item(800);
  h.advance_s(item->endtime - h.now());
  h.advance_s(item->endtime - h.now());
  ASSERT_EQ(state_of(item), "renewing");
  ASSERT_GE(h.now(), t + 600);
  ASSERT_LE(h.now(), t + 649);
  h.advance_s(5);
  h.clear_events();
  server.reply(h.requests_of(item).back(), 0, 800);
  EXPECT_EQ(state_of(item), "active");
  // The answer reports the mapping it holds; nothing tells of a failure.
  for (const std::string &e : h.take_events(h.track(item).id)) {
    EXPECT_NE(e, "puberr");
    EXPECT_NE(e, "cb 1");
  }
  EXPECT_EQ(item->lasttime, h.now());
  EXPECT_FALSE(ctransmit_runtime_is_running(&item->rt));
  EXPECT_GE(item->endtime, h.now() + 400);
  EXPECT_LE(item->endtime, h.now() + 499);
  // The old 7/8 point is gone: nothing is sent before the new one.
  size_t count = h.requests.size();
  h.advance_s(item->endtime - 1 - h.now());
  EXPECT_EQ(h.requests.size(), count);
  EXPECT_EQ(state_of(item), "active");
}

TEST_F(Renewal, DeleteWhileRenewingSendsDeactivationAndEndsOnce) {
  Server server(h);
  uint32_t t = h.now();
  pcpitem *item = active_item(800);
  Track &tr = h.track(item);
  int told = tr.status_calls;  // the activation
  h.advance_s(item->endtime - h.now());
  ASSERT_EQ(state_of(item), "renewing");
  h.requests.clear();
  pcpc_item_delete(item);
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].lifetime, 0u);
  EXPECT_FALSE(ctimer_is_running(&item->timer));
  // Past every renewal point (and before the mapping runs out at t + 800,
  // when an unanswered removal ends): only the deactivation is repeated.
  h.advance_s(t + 790 - h.now());
  EXPECT_EQ(state_of(item), "deactivating");
  for (const Request &r : h.requests_of(item)) EXPECT_EQ(r.lifetime, 0u);
  EXPECT_EQ(tr.status_calls, told);
  server.reply(h.requests_of(item).back(), 0, 0);
  EXPECT_EQ(tr.item, nullptr);
  EXPECT_EQ(tr.deleted_calls, 1);
  EXPECT_EQ(tr.deleted_result, PCPRESULT_OK);
}

// A renewal the caller asked for, or one sent for new remote-peer filters,
// is counted as unanswered at the next renewal point as well.
TEST_F(Renewal, OtherRenewalsAreSentAgainAtTheNextPoint) {
  for (bool filters : {false, true}) {
    uint32_t t = h.now();
    pcpitem *item = active_item(800);
    h.advance_s(100);
    if (filters) {
      item->filter_version_wanted = item->filter_version_sent + 1;
      ASSERT_EQ(pcpc_item_activate(item), 0);
    } else {
      ASSERT_EQ(pcpc_item_renew(item, 0), 0);
    }
    ASSERT_EQ(state_of(item), "renewing");
    ASSERT_TRUE(ctimer_is_running(&item->timer));
    uint32_t point = item->endtime;
    ASSERT_GE(point, t + 400);
    ASSERT_LE(point, t + 499);
    // A retransmission of the renewal (spread by a tenth of its interval)
    // may come less than 4 s before the point and move it.
    EXPECT_EQ(renew_at_point(h, item, point), 1u);
    EXPECT_EQ(state_of(item), "renewing");
    EXPECT_GE(item->endtime, t + 600);
    EXPECT_LE(item->endtime, t + 649);
    pcpc_item_delete(item);
    Server(h).reply(h.requests_of(item).back(), 0, 0);
  }
}

// With a finite wanted lifetime the unanswered renewal still gets the
// renewal points of its granted lifetime, not the far end of the wanted one.
TEST_F(Renewal, UnansweredRenewalWithFiniteWantedLifetime) {
  uint32_t t = h.now();
  pcpitem *item = active_item(800, 1000);
  h.advance_s(item->endtime - h.now());
  ASSERT_EQ(state_of(item), "renewing");
  EXPECT_GE(item->endtime, t + 600);
  EXPECT_LE(item->endtime, t + 649);
  h.advance_s(t + 800 - h.now());
  EXPECT_EQ(state_of(item), "errorcheck");
  EXPECT_EQ(h.take_events(h.track(item).id).back(), "cb 1");
  pcpc_item_delete(item);
  h.next_turn();
}

TEST_F(Renewal, PointEqualToNowIsSkipped) {
  // Granted 4 s: no spread; the points are lasttime + 2, + 3, + 3 (7/8
  // truncated) and + 4.
  pcpitem *item = active_item(4);
  item->lasttime = h.now() - 2;
  ASSERT_EQ(pcpitem_set_timer(item), 0);
  EXPECT_EQ(item->endtime, h.now() + 1);
  item->lasttime = h.now() - 3;
  ASSERT_EQ(pcpitem_set_timer(item), 0);
  EXPECT_EQ(item->endtime, h.now() + 1);  // the last row
  item->lasttime = h.now() - 4;
  uint32_t before = item->endtime;
  EXPECT_EQ(pcpitem_set_timer(item), -1);
  EXPECT_EQ(item->endtime, before);
  EXPECT_TRUE(h.log.lines().empty() || !h.log.contains("pcpitem_set_timer"));
}

TEST_F(Renewal, GrantedLifetimeZeroLeavesNoTimer) {
  pcpitem *item = active_item(600);
  ctimer_unsetup_internal(&item->timer, 2);
  item->lifetime = 0;
  EXPECT_EQ(pcpitem_set_timer(item), -1);
  EXPECT_FALSE(ctimer_is_running(&item->timer));
}

TEST_F(Renewal, WantedLifetimeShorterThanGrantedEndsWithoutDeactivation) {
  uint32_t t = h.now();
  pcpitem *item = active_item(800, 100);
  EXPECT_EQ(h.requests.back().lifetime, 100u);
  EXPECT_EQ(item->endtime, t + 100);
  h.requests.clear();
  h.clear_events();
  h.advance_s(99);
  EXPECT_EQ(state_of(item), "active");
  h.advance_s(1);
  EXPECT_TRUE(h.requests.empty());
  EXPECT_EQ(h.take_events(h.track(item).id), (Events{"puberr", "pub deleting", "del 2"}));
}

TEST_F(Renewal, WantedLifetimeEndsAtTheLastRenewal) {
  // 1000 s wanted, the server grants 600 s every time: each renewal asks
  // for what is left, and once that is less than the grant the timer waits
  // for the end, where the item ends without a deactivation.
  uint32_t t = h.now();
  Server server(h);
  pcpitem *item = h.map(ctx, 17, 5060, 1000);
  pcpc_item_activate(item);
  size_t answered = 0;
  while (h.track(item).item && h.now() < t + 2000) {
    if (h.requests.size() > answered) {
      const Request &req = h.requests.back();
      EXPECT_GT(req.lifetime, 0u) << "a deactivation was sent";
      EXPECT_EQ(req.lifetime, t + 1000 - static_cast<uint32_t>(req.at_ms / 1000));
      answered = h.requests.size();
      server.reply(req, 0, 600);
    }
    h.advance_s(1);
  }
  EXPECT_EQ(h.track(item).deleted_result, PCPRESULT_LIFETIME_EXCEEDED);
  EXPECT_EQ(h.now(), t + 1000);
  EXPECT_GE(answered, 3u);
}

TEST_F(Renewal, ProxyItemExpiresAtGrantedLifetime) {
  ctx->proxy = 1;
  uint32_t t = h.now();
  pcpitem *item = active_item(120);
  EXPECT_EQ(item->endtime, t + 120);
  h.requests.clear();
  h.advance_s(119);
  EXPECT_EQ(state_of(item), "active");
  EXPECT_TRUE(h.requests.empty()) << "a proxy item is never renewed by the library";
  h.clear_events();
  h.advance_s(1);
  EXPECT_EQ(h.take_events(h.track(item).id), (Events{"puberr", "pub deleting", "del 2"}));
  EXPECT_TRUE(h.requests.empty());
}

TEST_F(Renewal, ProxyActivationArmsExpiry) {
  ctx->proxy = 1;
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  uint32_t t = h.now();
  pcpc_item_activate(item);
  // No answer yet: the expiry waits for the context's max_lifetime.
  EXPECT_TRUE(ctimer_is_running(&item->timer));
  EXPECT_EQ(item->endtime, t + 3600);
  pcpitem *finite = h.map(ctx, 17, 5061, 50);
  pcpc_item_activate(finite);
  EXPECT_EQ(finite->lasttime, t);  // taken from start_time
  EXPECT_EQ(finite->endtime, t + 50);
}

// A mapping whose renewal timer cannot be armed would be held and never
// renewed. It goes into errorcheck instead, told to the caller as a
// resource problem; its retries renew it and arm the timer again. When not
// even the retries can start, the item ends with the resource problem.
TEST_F(Renewal, TimerFailureIsReported) {
  Server server(h);
  Server::deliver(ctx, server.announce());  // the epoch is known, its timer made
  h.advance_s(5);
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  zvrt_alloc_fail_nth(1);  // the item timer's first arming allocates it
  server.reply(h.requests.back(), 0, 600);
  zvrt_alloc_fail_nth(0);
  EXPECT_TRUE(h.log.contains("pcpitem_set_timer: failed: "));
  EXPECT_EQ(state_of(item), "errorcheck");
  EXPECT_EQ(h.track(item).status_calls, 1);
  EXPECT_EQ(item->result, uint32_t(PCPRESULT_RESOURCE_PROBLEM));
  EXPECT_TRUE(ctransmit_runtime_is_running(pcpc_item_ec(item)));
  h.requests.clear();
  // The first retry: 4 s, spread by 2 s.
  for (int step = 0; step < 70 && h.requests_of(item).empty(); ++step) h.advance_ms(100);
  ASSERT_EQ(h.requests_of(item).size(), 1u);
  server.reply(h.requests.back(), 0, 600);
  EXPECT_EQ(state_of(item), "active");
  EXPECT_TRUE(ctimer_is_running(&item->timer));
  const uint32_t renewed = h.now();
  h.requests.clear();
  h.advance_s(400);
  ASSERT_FALSE(h.requests_of(item).empty()) << "never renewed";
  const uint64_t first = h.requests_of(item)[0].at_ms / 1000;
  EXPECT_GE(first, renewed + 300u) << "at half the lifetime, spread by an eighth";
  EXPECT_LE(first, renewed + 375u);
}

TEST_F(Renewal, TimerAndRetriesFailingEndTheItem) {
  Server server(h);
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  const Request request = h.requests.back();
  zvrt_alloc_fail_all(1);
  server.reply(request, 0, 600);
  zvrt_alloc_fail_all(0);
  EXPECT_TRUE(h.log.contains("pcpitem_set_timer: failed: "));
  EXPECT_EQ(h.track(item).deleted_calls, 1);
  EXPECT_EQ(h.track(item).deleted_result, int(PCPRESULT_RESOURCE_PROBLEM));
}

// RFC 6887 section 8.1.1: IRT 3 s, doubling, MRT 1024 s, without count or
// duration limit; each interval spread by up to a tenth of itself either
// way (rounded up to the millisecond), and spread over that whole range.
TEST(Retransmission, ScheduleOfAnUnansweredRequest) {
  Harness h;
  pcpc_ctx *ctx = h.make_ctx(2, 600);
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  uint64_t t0 = h.requests.back().at_ms;
  h.advance_s(3 * 3600);
  std::vector<Request> sent = h.requests_of(item);
  ASSERT_GT(sent.size(), 15u);
  uint64_t expected_rt = 3000;
  uint64_t prev = t0;
  for (size_t i = 1; i < sent.size(); ++i) {
    uint64_t gap = sent[i].at_ms - prev;
    EXPECT_GE(gap, expected_rt - expected_rt / 10) << "retransmission " << i;
    EXPECT_LE(gap, expected_rt + expected_rt / 10) << "retransmission " << i;
    EXPECT_EQ(sent[i].lifetime, 600u);
    prev = sent[i].at_ms;
    expected_rt = std::min<uint64_t>(expected_rt * 2, 1024000);
  }
  EXPECT_EQ(state_of(item), "activating");
  // The answer ends the retransmission.
  Server server(h);
  server.reply(sent.back(), 0, 600);
  size_t count = h.requests.size();
  h.advance_s(200);
  EXPECT_EQ(h.requests.size(), count);
  h.end_everything();
}

TEST(Retransmission, DeactivationIsRetransmittedUntilAnswered) {
  Harness h;
  pcpc_ctx *ctx = h.make_ctx(2, 600);
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 600, 0);
  pcpc_item_delete(item);
  h.advance_s(3 + 6 + 1);
  std::vector<Request> sent = h.requests_of(item);
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].lifetime, 0u);
  EXPECT_EQ(state_of(item), "deactivating");
  h.end_everything();
}

// A schedule with limits (not the one requests use) ends the request as
// unanswered, by its count or by its overall duration.
TEST(Retransmission, LimitedScheduleEndsAsNoAnswer) {
  static const uint32_t kCounted[8] = {1000, 1000, 0, 2, 0, 0, 0, 1};
  static const uint32_t kTimed[8] = {1000, 1000, 0, 0, 2500, 0, 0, 1};
  for (const uint32_t *profile : {kCounted, kTimed}) {
    Harness h;
    pcpc_ctx *ctx = h.make_ctx(2, 600);
    pcpitem *item = h.map(ctx, 17, 5060, 0);
    pcpc_item_activate(item);
    ctransmit_runtime_start("pcp_rt", &item->rt, profile, pcpc_item_rt_handler, pcpc_item_rt_timeout_handler, item);
    h.clear_events();
    h.advance_s(3);  // before the first errorcheck retry
    Events e = h.take_events(h.track(item).id);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[e.size() - 2], "puberr");
    EXPECT_EQ(e.back(), "cb 1");
    EXPECT_EQ(state_of(item), "errorcheck");
    EXPECT_EQ(item->result_code, 7);
    h.end_everything();
  }
}

TEST(Retransmission, ErrorcheckRetriesWholeRequest) {
  Harness h;
  pcpc_ctx *ctx = h.make_ctx(2, 600);
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  uint64_t entered = zvrt_clock_now_ms();
  h.requests.clear();
  // The first retry comes 4 s (spread by 2 s) after entering errorcheck,
  // moves start_time and starts the request runtime anew.
  h.advance_ms(1999);
  EXPECT_TRUE(h.requests.empty());
  h.advance_ms(4002);
  ASSERT_GE(h.requests.size(), 1u);
  uint64_t first = h.requests[0].at_ms - entered;
  EXPECT_GE(first, 2000u);
  EXPECT_LE(first, 6000u);
  // Every send in errorcheck, retransmissions too, moves start_time.
  EXPECT_EQ(item->start_time, static_cast<uint32_t>(h.requests.back().at_ms / 1000));
  EXPECT_EQ(state_of(item), "errorcheck");
  EXPECT_TRUE(ctransmit_runtime_is_running(&item->rt));
  // A success ends errorcheck and both runtimes.
  pcpc_item_success(item, 600, 0);
  EXPECT_EQ(state_of(item), "active");
  EXPECT_FALSE(ctransmit_runtime_is_running(pcpc_item_ec(item)));
  EXPECT_FALSE(ctransmit_runtime_is_running(&item->rt));
  h.end_everything();
}

TEST(Profiles, Words) {
  const uint32_t rt[8] = {1000, 3000, 1024000, 0, 0, 100, 2, 2};
  const uint32_t renew[8] = {1000, 4500, 1024000, 0, 0, 100, 2, 2};
  const uint32_t ec[8] = {1000, 4000, 0, 0, 0, 2000, 1, 2};
  const uint32_t reopen[8] = {1, 2, 10, 0, 0, 0, 0, 2};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(pcpc_rt_profile[i], rt[i]) << "pcp_rt word " << i;
    EXPECT_EQ(pcpc_renew_rt_profile[i], renew[i]) << "pcp_rt (renewal) word " << i;
    EXPECT_EQ(pcpc_ec_profile[i], ec[i]) << "pcp_ec word " << i;
    EXPECT_EQ(pcpc_reopen_profile[i], reopen[i]) << "pcpc_reopen word " << i;
  }
  EXPECT_EQ(pcpc_renewal_table[4].num, 0u);
}

}  // namespace
}  // namespace lifetest

namespace lifetest {
namespace {

// Whatever the grant and whatever is lost, two requests of one held
// mapping (renewals and their retransmissions) are never less than 4 s
// apart; a grant too short for that is renewed as often as the rule lets.
// The server answers each renewal request at once or loses it by pattern.
struct GapCase {
  uint32_t granted;
  const char *loss;  // per renewal request: 'a' answered, 'l' lost; the last repeats
};
void PrintTo(const GapCase &c, std::ostream *os) {
  *os << c.granted << " s, " << c.loss;
}

class RenewalGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(RenewalGap, RenewalRequestsAtLeastFourSecondsApart) {
  const GapCase &c = GetParam();
  Harness h;
  pcpc_ctx *ctx = h.make_ctx(2, 3600);
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, c.granted, 0);
  ASSERT_EQ(state_of(item), "active");
  std::string loss = c.loss;
  size_t seen = h.requests.size(), renewals = 0;
  std::vector<uint64_t> at;
  const uint32_t steps = (3 * c.granted + 40) * 10;  // in 100 ms steps
  for (uint32_t step = 0; step < steps && pcpc_item_is_active(item); ++step) {
    h.advance_ms(100);
    for (; seen < h.requests.size(); ++seen) {
      const Request &r = h.requests[seen];
      if (r.state != PCPC_STATE_RENEWING) continue;
      at.push_back(r.at_ms);
      char fate = loss[std::min(renewals++, loss.size() - 1)];
      if (fate == 'a' && item->state == PCPC_STATE_RENEWING) pcpc_item_success(item, c.granted, 0);
    }
  }
  ASSERT_FALSE(at.empty());
  if (loss.back() == 'l') {
    EXPECT_EQ(state_of(item), "errorcheck") << "renewals never answered end in errorcheck";
  }
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_GE(at[i] - at[i - 1], PCPC_RENEW_GAP_MS) << "requests " << i - 1 << ", " << i;
  if (loss == "a") {
    // Always answered: held the whole time, renewed at least every
    // max(4 s, the grant) plus a second.
    EXPECT_TRUE(pcpc_item_is_active(item));
    EXPECT_GE(at.size(), 5u);
    for (size_t i = 1; i < at.size(); ++i)
      EXPECT_LE(at[i] - at[i - 1], std::max<uint64_t>(4000, c.granted * 1000) + 1000) << i;
  }
  pcpc_item_delete(item);
  h.end_everything();
}

INSTANTIATE_TEST_SUITE_P(Grants, RenewalGap,
                         ::testing::ValuesIn(std::vector<GapCase>{
                             {1, "a"},  {2, "a"},   {3, "a"},  {5, "a"},    {8, "a"},    {30, "a"},    {1, "l"},
                             {2, "l"},  {3, "l"},   {5, "l"},  {8, "l"},    {12, "l"},   {20, "l"},    {30, "l"},
                             {60, "l"}, {300, "l"}, {8, "la"}, {20, "lla"}, {30, "lal"}, {60, "llla"}, {12, "al"},
                         }),
                         [](const ::testing::TestParamInfo<GapCase> &p) {
                           return "grant" + std::to_string(p.param.granted) + "_" + p.param.loss;
                         });

}  // namespace
}  // namespace lifetest
