// The epoch check of RFC 6887 section 8.5 on the manual clock: consistent
// and restarted servers, the first epoch, proxy mode with and without its
// callbacks, and the delayed refresh after a restart or an ANNOUNCE.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "support/zvtest.h"
#include "udp/udp.h"
#include "wire/codec.h"
#include "wire/support/wire_support.h"

namespace {

using zvwire::Answer;
using zvwire::answer_for;
using zvwire::Bytes;

struct Seen {
  int announce = 0;
  int changed = 0;
  bool timer_running_in_cb = false;
};
Seen *g_seen = nullptr;
void got_announce(pcpc_ctx *ctx) {
  g_seen->announce++;
  g_seen->timer_running_in_cb = ctimer_is_running(&ctx->epoch_timer);
}
void epoch_changed(pcpc_ctx *) {
  g_seen->changed++;
}

class UdpEpoch : public ::testing::Test {
 protected:
  UdpEpoch() {
    zvrt_clock_set_manual(1);
    g_seen = &seen;
  }
  ~UdpEpoch() override { g_seen = nullptr; }

  Seen seen;
  zvwire::FakeCtx fake{AF_INET, "192.0.2.1", "192.0.2.254"};
  pcpc_ctx *ctx = fake.ctx();

  uint32_t now() const { return uint32_t(ctimer_elapsedsecs()); }
  void with_callbacks() {
    ctx->got_announce_cb = got_announce;
    ctx->epoch_changed_cb = epoch_changed;
  }
  // A known epoch: server_epoch at the current time.
  void known(uint32_t server_epoch) {
    ctx->epoch_known = 1;
    ctx->server_epoch = server_epoch;
    ctx->epoch_rxtime = now();
  }
  bool timer_running() { return ctimer_is_running(&fake.ctx()->epoch_timer); }
  // An item made active by a successful answer (epoch known before, so
  // that the answer is consistent).
  pcpitem *active_item(zvwire::Calls *calls, uint16_t port, uint8_t nonce_base) {
    pcpitem *item = fake.map(calls, port, nonce_base);
    EXPECT_EQ(pcpc_item_activate(item), 0);
    Answer a;
    a.epoch = ctx->epoch_known ? ctx->server_epoch + (now() - ctx->epoch_rxtime) : 1000;
    const bool was_known = ctx->epoch_known;
    pcpc_answer_map(fake.transport()->items, answer_for(fake.sent().back(), a).data(), 60);
    EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
    if (!was_known) {  // the first epoch armed the timer: let it run out
      zvrt_clock_advance(5000);
    }
    return item;
  }
  Bytes request_of(pcpitem *item) {
    uint8_t buf[PCPC_REQUEST_BUFSIZE];
    int len = pcpc_encode_request(item, 3600, buf);
    return Bytes(buf, buf + (len > 0 ? len : 0));
  }
  size_t sent_with_nonce(uint8_t nonce_base) const {
    size_t n = 0;
    for (const Bytes &b : fake.sent())
      if (b.size() >= 36 && b[24] == uint8_t(nonce_base + 0x11)) n++;
    return n;
  }
};

// The worked numbers: server_epoch 1000 received at elapsed time 500.
struct EpochRow {
  const char *name;
  uint32_t at;     // elapsed time of the new epoch
  uint32_t epoch;  // the new epoch
  bool restart;
};
void PrintTo(const EpochRow &r, std::ostream *os) {
  *os << r.name;
}

class UdpEpochTable : public UdpEpoch, public ::testing::WithParamInterface<EpochRow> {};

TEST_P(UdpEpochTable, ConsistentOrRestart) {
  const EpochRow &row = GetParam();
  with_callbacks();
  known(1000);
  const uint32_t base = now();  // stands for 500
  zvrt_clock_advance(uint64_t(row.at - 500) * 1000);
  pcpc_check_epoch(ctx, nullptr, row.epoch);
  EXPECT_EQ(seen.changed, row.restart ? 1 : 0);
  EXPECT_EQ(seen.announce, row.restart ? 0 : 1);
  EXPECT_EQ(ctx->server_epoch, row.epoch);
  EXPECT_EQ(ctx->epoch_rxtime, base + (row.at - 500));
  EXPECT_EQ(ctx->refresh_due, row.restart ? 1 : 0);
  EXPECT_EQ(ctx->retry_due, row.restart ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Worked, UdpEpochTable,
    ::testing::Values(EpochRow{"At530Epoch1030", 530, 1030, false}, EpochRow{"At530Epoch1100", 530, 1100, true},
                      EpochRow{"At500Epoch998", 500, 998, true}, EpochRow{"At500Epoch999", 500, 999, false},
                      EpochRow{"At530Epoch999", 530, 999, true}, EpochRow{"At500Epoch1000", 500, 1000, false},
                      EpochRow{"At516Epoch1014", 516, 1014, false}, EpochRow{"At516Epoch1013", 516, 1013, false},
                      EpochRow{"At516Epoch1012", 516, 1012, true}),
    [](const ::testing::TestParamInfo<EpochRow> &p) { return std::string(p.param.name); });

// Deltas are signed 32-bit numbers; the slack arithmetic must not overflow
// at their ends.
TEST_F(UdpEpoch, ExtremeDeltas) {
  with_callbacks();
  known(0);
  ctx->epoch_rxtime = now() - 0x7fffffffu;  // dc = ds = INT32_MAX
  pcpc_check_epoch(ctx, nullptr, 0x7fffffffu);
  EXPECT_EQ(seen.announce, 1);
  known(0);
  pcpc_check_epoch(ctx, nullptr, 0xffffffffu);  // ds = -1
  EXPECT_EQ(seen.announce, 2);
  known(0x80000000u);
  pcpc_check_epoch(ctx, nullptr, 0x7fffffffu);  // one second back
  EXPECT_EQ(seen.announce, 3);
  known(0x80000000u);
  ctx->epoch_rxtime = now() - 0x80000000u;  // dc = INT32_MIN
  pcpc_check_epoch(ctx, nullptr, 0x80000000u);
  EXPECT_EQ(seen.changed, 1);
}

TEST_F(UdpEpoch, FirstEpochIsAlwaysARestart) {
  with_callbacks();
  pcpc_check_epoch(ctx, nullptr, 0);
  EXPECT_EQ(seen.changed, 1);
  EXPECT_EQ(seen.announce, 0);
  EXPECT_EQ(ctx->epoch_known, 1u);
  EXPECT_TRUE(timer_running()) << "armed although no item is active";
  EXPECT_EQ(ctx->refresh_due, 1);
}

TEST_F(UdpEpoch, FirstAnswerAfterCreationIsARestart) {
  with_callbacks();
  zvwire::Calls calls;
  pcpitem *item = fake.map(&calls);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  pcpc_answer_map(fake.transport()->items, answer_for(fake.sent().back(), Answer{}).data(), 60);
  EXPECT_EQ(seen.changed, 1);
  EXPECT_TRUE(timer_running());
  EXPECT_EQ(ctx->epoch_item, item);
}

TEST_F(UdpEpoch, ConsistentAnswerOfAnItemDoesNothingMore) {
  with_callbacks();
  known(1000);
  zvwire::Calls calls;
  pcpitem *item = fake.map(&calls);
  pcpc_check_epoch(ctx, item, 1000);
  EXPECT_EQ(seen.announce, 0);
  EXPECT_EQ(seen.changed, 0);
  EXPECT_FALSE(timer_running());
  EXPECT_EQ(ctx->retry_due, 0);
}

// After a restart the answering item is not sent again; every other
// active item is, once, between 100 and 4999 ms later, together with the
// items in errorcheck.
TEST_F(UdpEpoch, DelayedRefreshSkipsTheAnsweringItem) {
  zvwire::Calls ca, cb, cc;
  pcpitem *b = active_item(&cb, 8081, 0x20);
  pcpitem *c = fake.map(&cc, 8082, 0x40);
  ASSERT_EQ(pcpc_item_activate(c), 0);
  Answer err;
  err.result = 8;  // short-term: errorcheck
  pcpc_answer_map(fake.transport()->items, answer_for(fake.sent().back(), err).data(), 60);
  ASSERT_EQ(c->state, uint32_t(PCPC_STATE_ERRORCHECK));

  // The first answer of a new item shows a restarted server; a becomes
  // active and is the one item not marked.
  pcpitem *a = fake.map(&ca, 8080, 0x00);
  ASSERT_EQ(pcpc_item_activate(a), 0);
  Answer restarted;
  restarted.epoch = 3;
  pcpc_answer_map(fake.transport()->items, answer_for(request_of(a), restarted).data(), 60);
  EXPECT_EQ(a->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_EQ(a->refresh_pending, 0u);
  EXPECT_EQ(b->refresh_pending, 1u);
  EXPECT_TRUE(timer_running());
  fake.clear_sent();

  zvrt_clock_advance(99);
  EXPECT_TRUE(fake.sent().empty()) << "not before 100 ms";
  int fired_at = -1;
  for (int ms = 100; ms < 5000 && fired_at < 0; ms++) {
    zvrt_clock_advance(1);
    if (sent_with_nonce(0x20)) fired_at = ms;
  }
  ASSERT_GE(fired_at, 100);
  EXPECT_EQ(sent_with_nonce(0x20), 1u);
  EXPECT_GE(sent_with_nonce(0x40), 1u) << "errorcheck items are retried with it";
  EXPECT_EQ(sent_with_nonce(0x00), 0u);
  EXPECT_EQ(b->state, uint32_t(PCPC_STATE_RENEWING));
  EXPECT_EQ(b->refresh_pending, 0u);
  EXPECT_EQ(ctx->refresh_due, 0);
  EXPECT_EQ(ctx->epoch_item, nullptr);
}

// A reaction once armed keeps its deadline: announcements that keep
// coming (consistent ones or ones that show yet another restart) do not
// push the refresh after a restart back.
TEST_F(UdpEpoch, AnnouncementsDoNotDelayTheReaction) {
  for (const bool restarts : {false, true}) {
    SCOPED_TRACE(restarts ? "restarting announcements" : "consistent announcements");
    const uint8_t nonce = restarts ? 0x40 : 0x20;
    zvwire::Calls cb;
    pcpitem *b = active_item(&cb, restarts ? 8082 : 8081, nonce);
    fake.clear_sent();
    pcpc_check_epoch(ctx, nullptr, 1);  // the server restarted
    ASSERT_TRUE(timer_running());
    const uint64_t deadline = uint64_t(ctimer_endsecs_internal(&ctx->epoch_timer, 2)) * 1000;
    const uint64_t start = zvrt_clock_now_ms();
    uint64_t refreshed_at = 0;
    for (int i = 0; i < 70 && refreshed_at == 0; i++) {
      zvrt_clock_advance(90);
      if (sent_with_nonce(nonce)) refreshed_at = zvrt_clock_now_ms();
      const uint32_t epoch = restarts ? 1 : ctx->server_epoch + (now() - ctx->epoch_rxtime);
      pcpc_check_epoch(ctx, nullptr, epoch);
    }
    ASSERT_NE(refreshed_at, 0u) << "no refresh while the announcements kept coming";
    EXPECT_LT(refreshed_at - start, 5000u + 90u);
    EXPECT_LE(refreshed_at, deadline + 90);
    EXPECT_EQ(sent_with_nonce(nonce), 1u);
    EXPECT_EQ(b->state, uint32_t(PCPC_STATE_RENEWING));
    zvrt_clock_advance(5000);
  }
}

// Copies of answers the item took before (same nonce, the epoch they were
// sent with) are not applied to it: its external port and renewal stay;
// the epoch check still sees them. An answer that the server sends on its
// own with a current epoch is taken. Each row: answers after the item took
// epoch 1000 (port 40000) and, 100 s later, epoch 1100 (port 40001).
struct CopyRow {
  const char *name;
  struct Step {
    uint32_t after_s;  // seconds after the previous step
    uint32_t epoch;    // 0: the current epoch of the server
    uint16_t eport;
    bool taken;
  };
  std::vector<Step> steps;
  bool restart;  // the context saw a restart
};
void PrintTo(const CopyRow &r, std::ostream *os) {
  *os << r.name;
}
class UdpEpochCopies : public UdpEpoch, public ::testing::WithParamInterface<CopyRow> {};

TEST_P(UdpEpochCopies, OlderAnswersAreNotApplied) {
  with_callbacks();
  known(900);
  zvrt_clock_advance(100000);
  zvwire::Calls ca, cb;
  pcpitem *other = active_item(&cb, 8081, 0x20);
  pcpitem *item = fake.map(&ca, 8080, 0x00);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  const Bytes request = fake.sent().back();
  Answer first;
  first.epoch = 1000;
  pcpc_answer_map(fake.transport()->items, answer_for(request, first).data(), 60);
  ASSERT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
  zvrt_clock_advance(100000);
  Answer second = first;
  second.epoch = 1100;
  second.eport = 40001;
  pcpc_answer_map(fake.transport()->items, answer_for(request, second).data(), 60);
  ASSERT_EQ(item->eport, htons(40001));
  ASSERT_EQ(seen.changed, 0);
  const uint32_t base_epoch = 1100, base_time = now();
  for (const CopyRow::Step &step : GetParam().steps) {
    zvrt_clock_advance(uint64_t(step.after_s) * 1000);
    const uint32_t lasttime = item->lasttime, endtime = item->endtime;
    const uint16_t eport = item->eport;
    Answer copy = first;
    copy.epoch = step.epoch ? step.epoch : base_epoch + (now() - base_time);
    copy.eport = step.eport;
    pcpc_answer_map(fake.transport()->items, answer_for(request, copy).data(), 60);
    EXPECT_EQ(ctx->server_epoch, copy.epoch) << "the epoch check saw it";
    if (step.taken) {
      EXPECT_EQ(item->eport, htons(step.eport)) << copy.epoch;
      EXPECT_EQ(item->lasttime, now()) << copy.epoch;
    } else {
      EXPECT_EQ(item->eport, eport) << copy.epoch;
      EXPECT_EQ(item->lasttime, lasttime) << copy.epoch;
      EXPECT_EQ(item->endtime, endtime) << copy.epoch;
    }
  }
  EXPECT_EQ(seen.changed > 0, GetParam().restart);
  // Marked for the refresh, or already refreshed when the delay was short.
  EXPECT_EQ(other->refresh_pending != 0 || other->state == PCPC_STATE_RENEWING, GetParam().restart);
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, UdpEpochCopies,
    ::testing::Values(CopyRow{"CopyOfTheFirstAnswer", {{10, 1000, 40000, false}}, true},
                      CopyRow{"TwoCopiesAtOnce", {{10, 1000, 40000, false}, {0, 1000, 40000, false}}, true},
                      CopyRow{"CopyOfTheLastAnswerLater", {{100, 1100, 40001, false}}, true},
                      CopyRow{"CopyThenCurrentAnswer", {{10, 1000, 40000, false}, {1, 0, 40002, true}}, true},
                      CopyRow{"UnsolicitedWithCurrentEpoch", {{50, 0, 40002, true}}, false},
                      CopyRow{"WithinTheSlack", {{32, 1130, 40002, true}}, false},
                      // A server that restarted answers with a small epoch: the context
                      // notices; the answer to the next retransmission is taken.
                      CopyRow{"RestartedServer", {{20, 5, 40003, false}, {3, 8, 40003, true}}, true}),
    [](const ::testing::TestParamInfo<CopyRow> &p) { return std::string(p.param.name); });

TEST_F(UdpEpoch, RefreshAtOnceWhenTheTimerCannotBeArmed) {
  zvwire::Calls ca, cb;
  pcpitem *a = active_item(&ca, 8080, 0x00);
  active_item(&cb, 8081, 0x20);
  ctimer_free_internal(&ctx->epoch_timer, 2);  // the next arming allocates
  zvrt_clock_advance(5000);
  ASSERT_EQ(pcpc_item_renew(a, 0), 0);
  Answer restarted;
  restarted.epoch = 7;
  Bytes msg = answer_for(fake.sent().back(), restarted);
  fake.clear_sent();
  zvtest::LogCapture log;
  zvrt_alloc_fail_nth(1);
  pcpc_answer_map(fake.transport()->items, msg.data(), msg.size());
  zvrt_alloc_fail_nth(0);
  EXPECT_FALSE(timer_running());
  EXPECT_EQ(sent_with_nonce(0x20), 1u);
  EXPECT_EQ(sent_with_nonce(0x00), 0u);
  EXPECT_EQ(ctx->refresh_due, 0);
}

TEST_F(UdpEpoch, ProxyRestartWithCallbackLeavesTheItemsAlone) {
  zvwire::Calls cb;
  pcpitem *b = active_item(&cb, 8081, 0x20);
  ASSERT_EQ(pcpc_set_proxy_mode(ctx), 0);
  with_callbacks();
  pcpc_check_epoch(ctx, nullptr, 1);
  EXPECT_EQ(seen.changed, 1);
  EXPECT_EQ(b->refresh_pending, 0u);
  EXPECT_FALSE(timer_running());
  EXPECT_EQ(ctx->refresh_due, 0);
}

TEST_F(UdpEpoch, ProxyRestartWithoutCallbackActsAsNormalMode) {
  zvwire::Calls cb;
  pcpitem *b = active_item(&cb, 8081, 0x20);
  ASSERT_EQ(pcpc_set_proxy_mode(ctx), 0);
  ctx->got_announce_cb = got_announce;
  pcpc_check_epoch(ctx, nullptr, 1);
  EXPECT_EQ(b->refresh_pending, 1u);
  EXPECT_TRUE(timer_running());
  EXPECT_EQ(ctx->refresh_due, 1);
  EXPECT_EQ(seen.announce, 0);
}

TEST_F(UdpEpoch, ConsistentAnnounceArmsTheTimerThenCallsBack) {
  with_callbacks();
  known(1000);
  pcpc_check_epoch(ctx, nullptr, 1000);
  EXPECT_EQ(seen.announce, 1);
  EXPECT_TRUE(seen.timer_running_in_cb);
  EXPECT_EQ(ctx->retry_due, 1);
  EXPECT_EQ(ctx->refresh_due, 0);
}

TEST_F(UdpEpoch, ProxyConsistentAnnounceOnlyCallsBack) {
  ASSERT_EQ(pcpc_set_proxy_mode(ctx), 0);
  with_callbacks();
  known(1000);
  pcpc_check_epoch(ctx, nullptr, 1000);
  EXPECT_EQ(seen.announce, 1);
  EXPECT_FALSE(timer_running());
  EXPECT_EQ(ctx->retry_due, 0);
}

// After a consistent ANNOUNCE, items in errorcheck and items whose last
// answer had an error ignored on its way send again after the delay.
TEST_F(UdpEpoch, AnnounceRetry) {
  zvwire::Calls ca, cb;
  pcpitem *a = active_item(&ca, 8080, 0x00);
  Answer ignored;
  ignored.epoch = ctx->server_epoch + (now() - ctx->epoch_rxtime);
  ignored.options = zvwire::option(PCP_OPT_PROXY_ERROR_IGNORED, {});
  ASSERT_EQ(pcpc_item_renew(a, 0), 0);
  pcpc_answer_map(fake.transport()->items, answer_for(fake.sent().back(), ignored).data(), 60 + ignored.options.size());
  ASSERT_EQ(a->proxy_error_ignored, 1);
  pcpitem *b = fake.map(&cb, 8081, 0x20);
  ASSERT_EQ(pcpc_item_activate(b), 0);
  Answer err;
  err.result = 2;  // NOT_AUTHORIZED: short-term
  pcpc_answer_map(fake.transport()->items, answer_for(fake.sent().back(), err).data(), 60);
  ASSERT_EQ(b->state, uint32_t(PCPC_STATE_ERRORCHECK));
  fake.clear_sent();

  pcpc_check_epoch(ctx, nullptr, ctx->server_epoch + (now() - ctx->epoch_rxtime));
  EXPECT_EQ(ctx->retry_due, 1);
  EXPECT_TRUE(fake.sent().empty());
  zvrt_clock_advance(5000);
  EXPECT_GE(sent_with_nonce(0x00), 1u);
  EXPECT_GE(sent_with_nonce(0x20), 1u);
  EXPECT_EQ(ctx->retry_due, 0);
}

TEST_F(UdpEpoch, TimerHandlerWithNothingDueDoesNothing) {
  zvwire::Calls cb;
  active_item(&cb, 8081, 0x20);
  fake.clear_sent();
  pcpc_epoch_timer_handler(nullptr, ctx);
  EXPECT_TRUE(fake.sent().empty());
}

}  // namespace

namespace {

// FILTER options (code 3) of a MAP request, and whether one is the
// clearing FILTER (prefix length 0).
struct Filters {
  size_t count = 0;
  bool clearing = false;
};
Filters filters_in(const Bytes &req) {
  Filters f;
  for (size_t at = 60; at + 4 <= req.size();) {
    const size_t len = size_t(req[at + 2] << 8 | req[at + 3]);
    if (req[at] == 3) {
      f.count++;
      if (at + 5 < req.size() && req[at + 5] == 0) f.clearing = true;
    }
    at += 4 + ((len + 3) & ~size_t(3));
  }
  return f;
}

// A detected restart means the server holds nothing: every item that has
// remote-peer filters is made again with its whole filter set, also the
// one whose renewal (sent without filters, as they were installed)
// revealed the restart (that answer, older than the last one the item
// took, is left to the epoch check), and one whose renewal was still on
// its way. Otherwise the restarted server
// holds those mappings open to every remote peer.
TEST_F(UdpEpoch, RestartRebuildsMappingsWithTheirWholeFilterSet) {
  zvwire::Calls ca, cb, cc;
  pcpitem *answering = active_item(&ca, 8080, 0x00);
  pcpitem *marked = active_item(&cb, 8081, 0x20);
  pcpitem *in_flight = active_item(&cc, 8082, 0x40);
  for (pcpitem *item : {answering, marked, in_flight}) {
    for (uint16_t port : std::initializer_list<uint16_t>{443, 80}) {
      inaddr a = zvwire::in("198.51.100.0");
      ASSERT_EQ(pcpc_map_add_filter(item, port, &a, 24), 0);
    }
    fake.clear_sent();
    ASSERT_EQ(pcpc_item_activate(item), 0);  // the filters go out
    ASSERT_EQ(filters_in(fake.sent().back()).count, 2u);
    Answer ok;
    ok.epoch = ctx->server_epoch + (now() - ctx->epoch_rxtime);
    pcpc_answer_map(fake.transport()->items, answer_for(fake.sent().back(), ok).data(), 60);
    ASSERT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
    ASSERT_EQ(item->filter_version_installed, item->filter_version_wanted);
  }
  zvrt_clock_advance(30000);
  // Renewals: installed filters are not sent again.
  fake.clear_sent();
  pcpc_item_execute(answering, 1, 0, 0);
  pcpc_item_execute(in_flight, 1, 0, 0);
  ASSERT_EQ(fake.sent().size(), 2u);
  EXPECT_EQ(filters_in(fake.sent()[0]).count, 0u);
  const Bytes renewal = fake.sent()[0];

  // The server restarted: its epoch went back. It grants the renewal as a
  // new mapping, without filters; the item does not take that answer.
  Answer restarted;
  restarted.epoch = 3;
  pcpc_answer_map(fake.transport()->items, answer_for(renewal, restarted).data(), 60);
  ASSERT_EQ(answering->state, uint32_t(PCPC_STATE_RENEWING));
  ASSERT_TRUE(timer_running());
  fake.clear_sent();
  zvrt_clock_advance(5000);  // the delayed reaction
  for (auto [item, base] : {std::pair{answering, 0x00}, std::pair{marked, 0x20}, std::pair{in_flight, 0x40}}) {
    SCOPED_TRACE(base);
    ASSERT_GE(sent_with_nonce(uint8_t(base)), 1u) << "not made again";
    for (const Bytes &b : fake.sent()) {
      if (b[24] != uint8_t(base + 0x11)) continue;
      Filters f = filters_in(b);
      EXPECT_EQ(f.count, 2u) << "the whole filter set";
      EXPECT_FALSE(f.clearing);
    }
    EXPECT_EQ(item->state, uint32_t(PCPC_STATE_RENEWING));
  }
}

}  // namespace
