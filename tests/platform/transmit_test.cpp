// Retransmission schedules on the manual clock: the three profiles the
// library uses, the count and duration limits, the spread bounds, and the
// runtime's bookkeeping.
#include <gtest/gtest.h>
#include <zvrt/zvrt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t kPcpRt[8] = {1000, 3000, 1024000, 0, 0, 100, 2, 2};
// The same with a fixed spread of 100 ms.
const uint32_t kFixedSpread[8] = {1000, 3000, 1024000, 0, 0, 100, 0, 2};
const uint32_t kPcpEc[8] = {1000, 4000, 0, 0, 0, 2000, 1, 2};
const uint32_t kPcpcReopen[8] = {1, 2, 10, 0, 0, 0, 0, 2};
// Count limit 2, no duration limit.
const uint32_t kTwoPoints[8] = {1000, 1000, 0, 2, 0, 0, 0, 2};
// Duration limit 5 s that comes before the count limit of 10.
const uint32_t kFiveSeconds[8] = {1000, 1000, 0, 10, 5000, 0, 0, 2};
// Constant interval (factor 1), in microsecond units.
const uint32_t kConstantMicros[8] = {1000000, 250000, 0, 4, 0, 0, 0, 1};

// What a run of a schedule produced.
struct trace {
  uint64_t start = 0;
  std::vector<uint64_t> points;  // ms after the start, one per tick
  bool refused = false;          // ctransmit_rt_advance said no
  uint64_t timeout_at = 0;       // ms after the start; 0 = none
  std::vector<unsigned long> sends;
  unsigned max_points = 0;  // stop observing after this many
};

// The library's pattern: at each point ask for another, then arm it.
void on_tick(ctransmit_runtime *rt, void *arg) {
  auto *t = static_cast<trace *>(arg);
  t->points.push_back(zvrt_clock_now_ms() - t->start);
  if (!ctransmit_rt_advance(rt)) {
    t->refused = true;
    ctransmit_runtime_stop(rt);
    return;
  }
  t->sends.push_back(ctransmit_runtime_sendcount(rt));
  if (t->points.size() >= t->max_points) {
    ctransmit_runtime_stop(rt);
    return;
  }
  ASSERT_EQ(ctransmit_setup_rt_timer(rt), 0);
}

void on_timeout(ctransmit_runtime *, void *arg) {
  auto *t = static_cast<trace *>(arg);
  t->timeout_at = zvrt_clock_now_ms() - t->start;
}

struct schedule_case {
  const char *name;
  const uint32_t *profile;
  unsigned observe;                 // points to observe at most
  std::vector<uint64_t> intervals;  // nominal interval before each point, ms
  uint64_t spread_ms;               // each interval within +- this
  uint64_t spread_per_mille;        // and within +- this many thousandths of it
  bool refused;                     // the count limit ends it
  uint64_t timeout_at;              // the duration limit ends it here (0: no)
};

class RtTransmitSchedule : public testing::TestWithParam<schedule_case> {
 protected:
  void SetUp() override { zvrt_clock_set_manual(1); }
  void TearDown() override { zvrt_clock_set_manual(0); }
};

TEST_P(RtTransmitSchedule, PointsAndLimits) {
  const schedule_case &c = GetParam();
  // Several runs, so that the spread is seen at work.
  for (int run = 0; run < 20; ++run) {
    ctransmit_runtime rt{};
    trace t;
    t.max_points = c.observe;
    t.start = zvrt_clock_now_ms();
    ASSERT_EQ(ctransmit_runtime_start(c.name, &rt, c.profile, on_tick, on_timeout, &t), 0);
    EXPECT_TRUE(ctransmit_runtime_is_running(&rt));
    EXPECT_EQ(ctransmit_runtime_sendcount(&rt), 1u);
    zvrt_clock_advance(20000000);
    ASSERT_EQ(t.points.size(), c.intervals.size());
    uint64_t prev = 0;
    for (size_t i = 0; i < t.points.size(); ++i) {
      uint64_t interval = t.points[i] - prev;
      uint64_t spread = c.spread_ms + c.intervals[i] * c.spread_per_mille / 1000;
      EXPECT_GE(interval + spread, c.intervals[i]) << c.name << " point " << i;
      EXPECT_LE(interval, c.intervals[i] + spread) << c.name << " point " << i;
      prev = t.points[i];
    }
    for (size_t i = 0; i < t.sends.size(); ++i) EXPECT_EQ(t.sends[i], i + 2) << c.name;
    EXPECT_EQ(t.refused, c.refused) << c.name;
    EXPECT_EQ(t.timeout_at, c.timeout_at) << c.name;
    EXPECT_FALSE(ctransmit_runtime_is_running(&rt));
    ctransmit_runtime_free(&rt);
  }
}

std::vector<uint64_t> doubling(uint64_t first, uint64_t cap, unsigned n) {
  std::vector<uint64_t> v;
  for (uint64_t rt = first; v.size() < n; rt = std::min(rt * 2, cap)) v.push_back(rt);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, RtTransmitSchedule,
    testing::Values(
        // 3 s doubling up to the 1024 s cap, each +-10 %.
        schedule_case{"pcp_rt", kPcpRt, 14, doubling(3000, 1024000, 14), 0, 100, false, 0},
        // The same, each +-100 ms.
        schedule_case{"fixed_spread", kFixedSpread, 14, doubling(3000, 1024000, 14), 100, 0, false, 0},
        // 4 s doubling without a cap, each +-2 s.
        schedule_case{"pcp_ec", kPcpEc, 10, doubling(4000, UINT64_MAX, 10), 2000, 0, false, 0},
        // Seconds: 2, 4, 8, then the 10 s cap, exactly.
        schedule_case{"pcpc_reopen", kPcpcReopen, 6, {2000, 4000, 8000, 10000, 10000, 10000}, 0, 0, false, 0},
        // Two points; the second asks in vain.
        schedule_case{"two_points", kTwoPoints, 10, {1000, 2000}, 0, 0, true, 0},
        // Points at 1 s and 3 s; the next (7 s) lies past the 5 s limit.
        schedule_case{"five_seconds", kFiveSeconds, 10, {1000, 2000}, 0, 0, false, 5000},
        // 250 ms apart, four points.
        schedule_case{"constant_micros", kConstantMicros, 10, {250, 250, 250, 250}, 0, 0, true, 0}),
    [](const testing::TestParamInfo<schedule_case> &tp) { return std::string(tp.param.name); });

int append_text(void *arg, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *static_cast<std::string *>(arg) += buf;
  return n;
}

class RtTransmit : public testing::Test {
 protected:
  void SetUp() override {
    zvrt_clock_set_manual(1);
    timers_ = zvrt_timer_count();
  }
  void TearDown() override {
    EXPECT_EQ(zvrt_timer_count(), timers_);
    zvrt_clock_set_manual(0);
  }
  unsigned long timers_ = 0;
};

// The spread covers its whole range: intervals fall on both sides of RT,
// never outside it.
TEST_F(RtTransmit, SpreadStaysWithinItsBoundsAndUsesThem) {
  uint64_t lo = UINT64_MAX, hi = 0;
  for (int i = 0; i < 300; ++i) {
    ctransmit_runtime rt{};
    trace t;
    t.max_points = 1;
    t.start = zvrt_clock_now_ms();
    ASSERT_EQ(ctransmit_runtime_start("pcp_ec", &rt, kPcpEc, on_tick, nullptr, &t), 0);
    zvrt_clock_advance(10000);
    ASSERT_EQ(t.points.size(), 1u);
    lo = std::min(lo, t.points[0]);
    hi = std::max(hi, t.points[0]);
    ctransmit_runtime_free(&rt);
  }
  EXPECT_GE(lo, 2000u);
  EXPECT_LE(hi, 6000u);
  EXPECT_LT(lo, 3000u);
  EXPECT_GT(hi, 5000u);
}

// A spread in thousandths of RT grows with RT: requests that left together
// come back apart, the more so the longer they waited.
TEST_F(RtTransmit, SpreadInThousandthsFollowsTheInterval) {
  struct seen {
    uint64_t lo = UINT64_MAX, hi = 0;
  };
  std::vector<seen> at(5);  // intervals 3, 6, 12, 24, 48 s
  for (int i = 0; i < 200; ++i) {
    ctransmit_runtime rt{};
    trace t;
    t.max_points = 5;
    t.start = zvrt_clock_now_ms();
    ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &rt, kPcpRt, on_tick, nullptr, &t), 0);
    zvrt_clock_advance(200000);
    ASSERT_EQ(t.points.size(), 5u);
    uint64_t prev = 0;
    for (size_t p = 0; p < 5; ++p) {
      at[p].lo = std::min(at[p].lo, t.points[p] - prev);
      at[p].hi = std::max(at[p].hi, t.points[p] - prev);
      prev = t.points[p];
    }
    ctransmit_runtime_free(&rt);
  }
  for (size_t p = 0; p < 5; ++p) {
    uint64_t nominal = uint64_t{3000} << p;
    EXPECT_GE(at[p].lo, nominal - nominal / 10) << p;
    EXPECT_LE(at[p].hi, nominal + nominal / 10) << p;
    // Most of the range is used (a fixed 100 ms would stay within +-100).
    EXPECT_LT(at[p].lo, nominal - nominal / 20) << p;
    EXPECT_GT(at[p].hi, nominal + nominal / 20) << p;
  }
}

// A spread larger than the interval never gives an interval below one unit.
TEST_F(RtTransmit, SpreadNeverGoesBelowOneUnit) {
  static const uint32_t wide[8] = {1000, 5, 0, 0, 0, 1000, 0, 1};
  for (int i = 0; i < 100; ++i) {
    ctransmit_runtime rt{};
    trace t;
    t.max_points = 1;
    t.start = zvrt_clock_now_ms();
    ASSERT_EQ(ctransmit_runtime_start("wide", &rt, wide, on_tick, nullptr, &t), 0);
    zvrt_clock_advance(2000);
    ASSERT_EQ(t.points.size(), 1u);
    EXPECT_GE(t.points[0], 1u);
    ctransmit_runtime_free(&rt);
  }
}

TEST_F(RtTransmit, SendCountKeptAcrossStartsOnlyWithFlag) {
  ctransmit_runtime ec{}, rt{};
  trace t;
  t.max_points = 100;
  ASSERT_EQ(ctransmit_runtime_start("pcp_ec", &ec, kPcpEc, on_tick, nullptr, &t), 0);
  ASSERT_EQ(ctransmit_runtime_start("pcp_ec", &ec, kPcpEc, on_tick, nullptr, &t), 0);
  EXPECT_EQ(ctransmit_runtime_sendcount(&ec), 2u);
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &rt, kPcpRt, on_tick, nullptr, &t), 0);
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &rt, kPcpRt, on_tick, nullptr, &t), 0);
  EXPECT_EQ(ctransmit_runtime_sendcount(&rt), 1u);
  ctransmit_runtime_free(&ec);
  ctransmit_runtime_free(&rt);
}

TEST_F(RtTransmit, StopAndFreeAreIdempotent) {
  ctransmit_runtime rt{};
  trace t;
  t.max_points = 100;
  const unsigned long timers = zvrt_timer_count();
  ctransmit_runtime_stop(&rt);  // never started
  ctransmit_runtime_free(&rt);
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &rt, kPcpRt, on_tick, on_timeout, &t), 0);
  ctransmit_runtime_stop(&rt);
  ctransmit_runtime_stop(&rt);
  EXPECT_FALSE(ctransmit_runtime_is_running(&rt));
  EXPECT_EQ(ctransmit_setup_rt_timer(&rt), -1);
  zvrt_clock_advance(100000);
  EXPECT_TRUE(t.points.empty());
  ctransmit_runtime_free(&rt);
  ctransmit_runtime_free(&rt);
  EXPECT_EQ(zvrt_timer_count(), timers) << "the timer is still in use";
}

// A tick handler may free the record that holds the runtime.
TEST_F(RtTransmit, TickMayFreeTheOwner) {
  struct holder {
    ctransmit_runtime rt{};
    int *ticks = nullptr;
  };
  int ticks = 0;
  auto *h = new holder;
  h->ticks = &ticks;
  ASSERT_EQ(ctransmit_runtime_start(
                "pcp_rt", &h->rt, kPcpRt,
                [](ctransmit_runtime *rt, void *arg) {
                  auto *o = static_cast<holder *>(arg);
                  ++*o->ticks;
                  ctransmit_runtime_free(rt);
                  delete o;
                },
                nullptr, h),
            0);
  zvrt_clock_advance(100000);
  EXPECT_EQ(ticks, 1);
}

TEST_F(RtTransmit, TimerAllocationFailureFailsTheStart) {
  ctransmit_runtime rt{};
  trace t;
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(ctransmit_runtime_start("pcp_rt", &rt, kPcpRt, on_tick, nullptr, &t), -1);
  EXPECT_FALSE(ctransmit_runtime_is_running(&rt));
  ctransmit_runtime_free(&rt);
}

// The runtime keeps its timer in its own record: starting, re-arming and
// stopping take no block, and once the timer is in use a restart needs
// nothing that can fail. The timer still counts while in use.
TEST_F(RtTransmit, TimerLivesInTheRecord) {
  ctransmit_runtime rt{};
  trace t;
  t.max_points = 3;
  const long live = zvrt_alloc_live();
  const unsigned long timers = zvrt_timer_count();
  t.start = zvrt_clock_now_ms();
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &rt, kPcpRt, on_tick, on_timeout, &t), 0);
  EXPECT_EQ(zvrt_timer_count(), timers + 1);
  EXPECT_EQ(zvrt_alloc_live(), live);
  ctransmit_runtime_stop(&rt);
  zvrt_alloc_fail_all(1);
  EXPECT_EQ(ctransmit_runtime_start("pcp_rt", &rt, kPcpRt, on_tick, on_timeout, &t), 0) << "a restart needed memory";
  zvrt_alloc_fail_all(0);
  zvrt_clock_advance(100000);
  EXPECT_EQ(t.points.size(), 3u);
  ctransmit_runtime_free(&rt);
  EXPECT_EQ(zvrt_timer_count(), timers);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

// A runtime still armed when its thread ends leaves the thread's heap, and
// its record (not the runtime's to release) is left as never used.
TEST_F(RtTransmit, ArmedRuntimeAtTheEndOfItsThread) {
  ctransmit_runtime rt{};
  trace t;
  std::thread([&] {
    zvrt_clock_set_manual(1);
    ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &rt, kPcpRt, on_tick, on_timeout, &t), 0);
  }).join();
  const ctimer_store unused{};
  EXPECT_EQ(std::memcmp(&rt.timer, &unused, sizeof unused), 0);
  EXPECT_TRUE(t.points.empty());
}

// Runtimes started with the same name, profile and handlers share one
// kind; a runtime of the same name with another profile and handlers keeps
// its own, also when the two are restarted in turn.
void on_other_tick(ctransmit_runtime *rt, void *arg) {
  static_cast<trace *>(arg)->refused = true;
  ctransmit_runtime_stop(rt);
}

TEST_F(RtTransmit, RuntimesOfOneKindShareIt) {
  ctransmit_runtime a{}, b{}, c{};
  trace ta, tb, tc;
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &a, kPcpRt, on_tick, on_timeout, &ta), 0);
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &b, kPcpRt, on_tick, on_timeout, &tb), 0);
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &c, kTwoPoints, on_other_tick, nullptr, &tc), 0);
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_NE(a.kind, c.kind);
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &a, kPcpRt, on_tick, on_timeout, &ta), 0);
  std::string text_a, text_c;
  ctransmit_runtime_output_infotext(&a, append_text, &text_a);
  ctransmit_runtime_output_infotext(&c, append_text, &text_c);
  EXPECT_NE(text_a.find("pcp_rt"), std::string::npos) << text_a;
  EXPECT_NE(text_c.find("pcp_rt"), std::string::npos) << text_c;
  EXPECT_NE(text_c.find("next point in 1000 ms"), std::string::npos) << text_c;
  ta.max_points = tb.max_points = 1;
  zvrt_clock_advance(1000);
  EXPECT_TRUE(tc.refused) << "the other kind's handler did not run";
  EXPECT_TRUE(ta.points.empty());
  zvrt_clock_advance(5000);
  EXPECT_EQ(ta.points.size(), 1u);
  EXPECT_FALSE(ta.refused);
  ctransmit_runtime_free(&a);
  ctransmit_runtime_free(&b);
  ctransmit_runtime_free(&c);
}

TEST_F(RtTransmit, InfotextNamesTheRuntimeAndItsState) {
  ctransmit_runtime rt{};
  trace t;
  t.max_points = 100;
  std::string text;
  ASSERT_EQ(ctransmit_runtime_start("pcpc_reopen", &rt, kPcpcReopen, on_tick, nullptr, &t), 0);
  ctransmit_runtime_output_infotext(&rt, append_text, &text);
  EXPECT_NE(text.find("pcpc_reopen"), std::string::npos) << text;
  EXPECT_NE(text.find("next point in 2000 ms"), std::string::npos) << text;
  text.clear();
  ctransmit_runtime_stop(&rt);
  ctransmit_runtime_output_infotext(&rt, append_text, &text);
  EXPECT_NE(text.find("stopped"), std::string::npos) << text;
  ctransmit_runtime_free(&rt);
}

TEST_F(RtTransmit, ProfileWithoutTimeUnitIsRefused) {
  static const uint32_t bad[8] = {0, 1000, 0, 0, 0, 0, 0, 2};
  ctransmit_runtime rt{};
  EXPECT_EQ(ctransmit_runtime_start("bad", &rt, bad, on_tick, nullptr, nullptr), -1);
  ctransmit_runtime_free(&rt);
}

}  // namespace
