// One-shot timers on the thread's deadline heap: order, re-arming from a
// handler, a handler freeing its timer and its owner, the manual clock.
#include <gtest/gtest.h>
#include <zvrt/zvrt.h>

#include <malloc.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/zvtest.h"

namespace {

// A record that owns a timer, as the library's records do.
struct owner {
  ctimer *timer = nullptr;
  std::vector<std::string> *log = nullptr;
  std::string name;
  int rearm_left = 0;
  unsigned long rearm_ms = 0;
  bool free_self = false;
};

void on_fire(ctimer *, void *arg);

int arm(owner *o, unsigned long ms) {
  return ctimer_setup_internal(nullptr, &o->timer, 2, 2, ms, 1000, on_fire, o, 0, 0);
}

void on_fire(ctimer *, void *arg) {
  auto *o = static_cast<owner *>(arg);
  o->log->push_back(o->name + "@" + std::to_string(zvrt_clock_now_ms()));
  if (o->rearm_left > 0) {
    --o->rearm_left;
    arm(o, o->rearm_ms);
  } else if (o->free_self) {
    ctimer_free_internal(&o->timer, 2);
    delete o;
  }
}

class RtTimer : public testing::Test {
 protected:
  void SetUp() override {
    zvrt_clock_set_manual(1);
    base_ = zvrt_clock_now_ms();
    timers_before_ = zvrt_timer_count();
  }
  void TearDown() override {
    EXPECT_EQ(zvrt_timer_count(), timers_before_);
    zvrt_clock_set_manual(0);
  }
  // Milliseconds since the test began, as the logged texts show them.
  std::string at(const std::string &name, uint64_t ms) const { return name + "@" + std::to_string(base_ + ms); }

  uint64_t base_ = 0;
  unsigned long timers_before_ = 0;
  std::vector<std::string> log_;
};

TEST_F(RtTimer, FireInDeadlineOrderTiesInArmingOrder) {
  owner a, b, c, d;
  for (auto *o : {&a, &b, &c, &d}) o->log = &log_;
  a.name = "a";
  b.name = "b";
  c.name = "c";
  d.name = "d";
  ASSERT_EQ(arm(&a, 300), 0);
  ASSERT_EQ(arm(&b, 100), 0);
  ASSERT_EQ(arm(&c, 300), 0);
  ASSERT_EQ(ctimer_setup_internal(nullptr, &d.timer, 2, 0, 1, 1, on_fire, &d, 0, 0), 0);  // 1 s
  zvrt_clock_advance(99);
  EXPECT_TRUE(log_.empty());
  zvrt_clock_advance(2000);
  EXPECT_EQ(log_, (std::vector<std::string>{at("b", 100), at("a", 300), at("c", 300), at("d", 1000)}));
  for (auto *o : {&a, &b, &c, &d}) ctimer_free_internal(&o->timer, 2);
}

TEST_F(RtTimer, ReArmingMovesTheDeadlineWithoutAllocating) {
  owner a;
  a.log = &log_;
  a.name = "a";
  ASSERT_EQ(arm(&a, 100), 0);
  long live = zvrt_alloc_live();
  ctimer *same = a.timer;
  ASSERT_EQ(arm(&a, 500), 0);
  EXPECT_EQ(a.timer, same);
  EXPECT_EQ(zvrt_alloc_live(), live);
  zvrt_clock_advance(499);
  EXPECT_TRUE(log_.empty());
  zvrt_clock_advance(1);
  EXPECT_EQ(log_, std::vector<std::string>{at("a", 500)});
  ctimer_free_internal(&a.timer, 2);
}

// Many timers stopped, re-armed and freed in between (stopped timers leave
// the heap in bulk): the rest still fire exactly in (deadline, arming
// order), each once, and the stopped ones never; their end times stay
// right throughout.
TEST_F(RtTimer, StoppingManyKeepsTheOrderOfTheRest) {
  constexpr int kN = 600;
  std::vector<owner> owners(kN);
  std::vector<std::pair<unsigned long, int>> expected;  // (deadline, arming order)
  std::vector<int> order_of(kN);
  int order = 0;
  for (int i = 0; i < kN; ++i) {
    owners[i].log = &log_;
    owners[i].name = std::to_string(i);
    ASSERT_EQ(arm(&owners[i], 1000 + (i * 7919) % 50 * 10), 0);  // ties on purpose
    order_of[i] = order++;
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < kN; i += 3) {
      if (i % 5 == 0) {
        ctimer_unsetup_internal(&owners[i].timer, 2);
      } else if (i % 5 == 1) {
        ASSERT_EQ(arm(&owners[i], 2000 + (i * 31) % 40 * 25), 0);
        order_of[i] = order++;
      } else if (i % 5 == 2 || i % 5 == 3) {
        ctimer_free_internal(&owners[i].timer, 2);
      }
    }
  }
  for (int i = 0; i < kN; ++i) {
    if (!ctimer_is_running(&owners[i].timer)) continue;
    unsigned long at_ms = i % 5 == 1 ? 2000 + (i * 31) % 40 * 25 : 1000 + (i * 7919) % 50 * 10;
    expected.emplace_back(at_ms, order_of[i]);
    // The clock holds nanoseconds and base_ only its milliseconds: a
    // deadline on a whole second in milliseconds ends in that second or,
    // with the clock's sub-millisecond part, the next one.
    const unsigned long end = ctimer_endsecs_internal(&owners[i].timer, 2);
    const uint64_t ms = base_ + at_ms;
    EXPECT_TRUE(end == (ms + 999) / 1000 || end == ms / 1000 + 1) << i << ": " << end << " for " << ms << " ms";
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> want;
  for (const auto &[ms, ord] : expected) {
    int i = 0;
    while (order_of[i] != ord) ++i;
    want.push_back(at(owners[i].name, ms));
  }
  ASSERT_GT(want.size(), 200u);
  zvrt_clock_advance(5000);
  EXPECT_EQ(log_, want);
  for (auto &o : owners) ctimer_free_internal(&o.timer, 2);
}

// Timers due soon and timers due much later are kept apart (short ones
// sift among themselves): the order is still one order over all of them.
// Long timers armed first become due at the same instants as short ones
// armed later (the arming order breaks the tie across both kinds), timers
// are stopped and re-armed from one kind to the other, and end times stay
// right.
TEST_F(RtTimer, ShortAndLongTimersFireInOneOrder) {
  struct step {
    int who;
    unsigned long at_ms;    // since the test began; 0 = stop
    unsigned long when_ms;  // armed or stopped at this time
  };
  // Long delays (13 s and more) and short ones (a few seconds) that meet
  // at 30 s and 45 s; c moves from long to short, e from short to long.
  const step steps[] = {
      {0, 30000, 0},      // a: long
      {1, 31000, 0},      // b: long
      {2, 45000, 0},      // c: long
      {3, 30000, 27000},  // d: short, ties with a (armed later: after it)
      {4, 31000, 28500},  // e: short
      {2, 0, 29000},      // c stopped
      {5, 45000, 29000},  // f: long
      {4, 50000, 30000},  // e re-armed long, after a and d have fired
      {1, 44000, 30500},  // b re-armed, long again
      {2, 45000, 42000},  // c re-armed short, ties with f
  };
  std::vector<owner> owners(6);
  for (size_t i = 0; i < owners.size(); ++i) {
    owners[i].log = &log_;
    owners[i].name = std::string(1, static_cast<char>('a' + i));
  }
  uint64_t now = 0;
  for (const step &s : steps) {
    zvrt_clock_advance(s.when_ms - now);
    now = s.when_ms;
    owner &o = owners[s.who];
    if (s.at_ms == 0) {
      ctimer_unsetup_internal(&o.timer, 2);
      continue;
    }
    ASSERT_EQ(arm(&o, s.at_ms - s.when_ms), 0);
    const unsigned long end = ctimer_endsecs_internal(&o.timer, 2);
    const uint64_t ms = base_ + s.at_ms;
    EXPECT_TRUE(end == (ms + 999) / 1000 || end == ms / 1000 + 1) << o.name << ": " << end << " for " << ms;
  }
  zvrt_clock_advance(60000 - now);
  EXPECT_EQ(log_, (std::vector<std::string>{at("a", 30000), at("d", 30000), at("b", 44000), at("f", 45000),
                                            at("c", 45000), at("e", 50000)}));
  for (auto &o : owners) ctimer_free_internal(&o.timer, 2);
}

TEST_F(RtTimer, HandlerReArmsWithinTheAdvancedSpan) {
  owner a, b;
  a.log = b.log = &log_;
  a.name = "a";
  b.name = "b";
  a.rearm_left = 2;
  a.rearm_ms = 150;
  ASSERT_EQ(arm(&a, 100), 0);
  ASSERT_EQ(arm(&b, 320), 0);
  zvrt_clock_advance(1000);
  // a fires at 100, re-arms for 250 and 400; b's 320 falls between.
  EXPECT_EQ(log_, (std::vector<std::string>{at("a", 100), at("a", 250), at("b", 320), at("a", 400)}));
  EXPECT_EQ(zvrt_clock_now_ms(), base_ + 1000);
  ctimer_free_internal(&a.timer, 2);
  ctimer_free_internal(&b.timer, 2);
}

TEST_F(RtTimer, HandlerFreesItsTimerAndItsOwner) {
  auto *o = new owner;
  o->log = &log_;
  o->name = "o";
  o->free_self = true;
  owner later;
  later.log = &log_;
  later.name = "later";
  ASSERT_EQ(arm(o, 10), 0);
  ASSERT_EQ(arm(&later, 10), 0);
  zvrt_clock_advance(10);
  EXPECT_EQ(log_, (std::vector<std::string>{at("o", 10), at("later", 10)}));
  ctimer_free_internal(&later.timer, 2);
}

TEST_F(RtTimer, StopRestartAndQueries) {
  owner a;
  a.log = &log_;
  a.name = "a";
  EXPECT_EQ(ctimer_restart_internal(&a.timer, 2), -1);
  EXPECT_EQ(ctimer_endsecs_internal(&a.timer, 2), 0u);
  ctimer_unsetup_internal(&a.timer, 2);  // harmless on 0
  ctimer_free_internal(&a.timer, 2);
  ASSERT_EQ(ctimer_setup_internal(nullptr, &a.timer, 2, 0, 5, 1, on_fire, &a, 0, 0), 0);
  EXPECT_TRUE(ctimer_is_running(&a.timer));
  unsigned long now_s = ctimer_elapsedsecs();
  unsigned long end = ctimer_endsecs_internal(&a.timer, 2);
  EXPECT_GE(end, now_s + 5);
  EXPECT_LE(end, now_s + 6);
  ctimer_unsetup_internal(&a.timer, 2);
  EXPECT_FALSE(ctimer_is_running(&a.timer));
  EXPECT_NE(a.timer, nullptr);
  zvrt_clock_advance(10000);
  EXPECT_TRUE(log_.empty());
  // Restart uses the last period from now.
  ASSERT_EQ(ctimer_restart_internal(&a.timer, 2), 0);
  zvrt_clock_advance(4999);
  EXPECT_TRUE(log_.empty());
  zvrt_clock_advance(1);
  EXPECT_EQ(log_, std::vector<std::string>{at("a", 15000)});
  ctimer_free_internal(&a.timer, 2);
  EXPECT_EQ(a.timer, nullptr);
}

TEST_F(RtTimer, BadArgumentsAreRefused) {
  owner a;
  a.log = &log_;
  EXPECT_LT(ctimer_setup_internal(nullptr, &a.timer, 2, 2, 10, 0, on_fire, &a, 0, 0), 0);
  EXPECT_LT(ctimer_setup_internal(nullptr, nullptr, 2, 2, 10, 1000, on_fire, &a, 0, 0), 0);
  EXPECT_EQ(a.timer, nullptr);
}

// A timer is its thread's: another thread that stops, re-arms, frees or
// queries it, armed or stopped, allocated or stored, is refused with a bug
// message and the timer stays as it was.
TEST_F(RtTimer, ATimerOfAnotherThreadIsRefused) {
  owner armed, stopped;
  armed.log = stopped.log = &log_;
  armed.name = "armed";
  stopped.name = "stopped";
  ctimer_store store{};
  ASSERT_EQ(ctimer_setup_internal(&store, &armed.timer, 2, 2, 10, 1000, on_fire, &armed, 0, 0), 0);
  ASSERT_EQ(arm(&stopped, 20), 0);
  ctimer_unsetup_internal(&stopped.timer, 2);
  const unsigned long end = ctimer_endsecs_internal(&armed.timer, 2);
  ASSERT_NE(end, 0u);
  std::vector<std::string> lines;
  unsigned long end_elsewhere = 1;
  {
    zvtest::LogCapture log;
    std::thread([&] {
      ctimer *a = armed.timer, *b = stopped.timer;
      end_elsewhere = ctimer_endsecs_internal(&a, 2);
      for (ctimer **field : {&a, &b}) {
        ctimer_unsetup_internal(field, 2);
        EXPECT_LT(ctimer_restart_internal(field, 2), 0);
        ctimer_free_internal(field, 2);
      }
      EXPECT_EQ(a, armed.timer) << "the field keeps the timer";
      EXPECT_EQ(b, stopped.timer);
    }).join();
    lines = log.lines();
  }
  EXPECT_EQ(end_elsewhere, 0u);
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  for (const std::string &l : lines) EXPECT_NE(l.find("timer belongs to another thread"), std::string::npos) << l;
  EXPECT_TRUE(ctimer_is_running(&armed.timer));
  EXPECT_EQ(ctimer_endsecs_internal(&armed.timer, 2), end);
  EXPECT_FALSE(ctimer_is_running(&stopped.timer));
  zvrt_clock_advance(10);
  EXPECT_EQ(log_, std::vector<std::string>{at("armed", 10)});
  ctimer_free_internal(&armed.timer, 2);
  ctimer_free_internal(&stopped.timer, 2);
}

TEST_F(RtTimer, AllocationFailureLeavesTheFieldEmpty) {
  owner a;
  a.log = &log_;
  zvrt_alloc_fail_nth(1);
  EXPECT_LT(arm(&a, 10), 0);
  EXPECT_EQ(a.timer, nullptr);
  EXPECT_EQ(arm(&a, 10), 0);
  ctimer_free_internal(&a.timer, 2);
}

// A timer kept in its owner's store: armed, stopped, restarted and queried
// through its field like an allocated one, without a block; its first
// arming is refused like an allocation when the failure seam says so;
// freeing it ends its use, and the store serves again.
TEST_F(RtTimer, StoredTimerTakesNoBlock) {
  struct stored {
    owner o;
    ctimer_store store{};
  } s;
  s.o.log = &log_;
  s.o.name = "s";
  const long live = zvrt_alloc_live();
  zvrt_alloc_fail_nth(1);
  EXPECT_LT(ctimer_setup_internal(&s.store, &s.o.timer, 2, 2, 10, 1000, on_fire, &s.o, 0, 0), 0);
  EXPECT_EQ(s.o.timer, nullptr);
  EXPECT_EQ(zvrt_timer_count(), timers_before_);
  ASSERT_EQ(ctimer_setup_internal(&s.store, &s.o.timer, 2, 2, 10, 1000, on_fire, &s.o, 0, 0), 0);
  EXPECT_EQ(static_cast<void *>(s.o.timer), static_cast<void *>(&s.store));
  EXPECT_EQ(zvrt_timer_count(), timers_before_ + 1);
  EXPECT_EQ(zvrt_alloc_live(), live);
  EXPECT_TRUE(ctimer_is_running(&s.o.timer));
  ctimer_unsetup_internal(&s.o.timer, 2);
  zvrt_clock_advance(20);
  EXPECT_TRUE(log_.empty());
  zvrt_alloc_fail_all(1);
  EXPECT_EQ(ctimer_restart_internal(&s.o.timer, 2), 0);
  zvrt_alloc_fail_all(0);
  zvrt_clock_advance(10);
  EXPECT_EQ(log_, std::vector<std::string>{at("s", 30)});
  ctimer_free_internal(&s.o.timer, 2);
  EXPECT_EQ(s.o.timer, nullptr);
  EXPECT_EQ(zvrt_timer_count(), timers_before_);
  ASSERT_EQ(ctimer_setup_internal(&s.store, &s.o.timer, 2, 0, 1, 1, on_fire, &s.o, 0, 0), 0);
  EXPECT_EQ(static_cast<void *>(s.o.timer), static_cast<void *>(&s.store));
  ctimer_free_internal(&s.o.timer, 2);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

// A timer in a store of its own, for the heap's memory cases.
struct stored_timer {
  ctimer *timer = nullptr;
  ctimer_store store{};
};

// Bytes the C allocator has handed out.
size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// After a burst of timers the thread's heap gives back the array it grew
// to, and the timers left still fire in order.
TEST_F(RtTimer, HeapArrayShrinksAfterABurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "mallinfo2 does not see a sanitizer's allocator";
#endif
  constexpr size_t kBurst = 100000;
  std::vector<stored_timer> many(kBurst);
  const size_t before = heap_in_use();
  for (size_t i = 0; i < kBurst; ++i)
    ASSERT_EQ(ctimer_setup_internal(&many[i].store, &many[i].timer, 2, 2, 1000 + i, 1000, on_fire, nullptr, 0, 0), 0);
  const size_t grown = heap_in_use() - before;
  EXPECT_GE(grown, kBurst * 16) << "the heap's array did not grow as expected";
  owner late, early;
  late.log = early.log = &log_;
  late.name = "late";
  early.name = "early";
  for (size_t i = 0; i < kBurst; ++i) ctimer_free_internal(&many[i].timer, 2);
  ASSERT_EQ(arm(&late, 20), 0);
  ASSERT_EQ(arm(&early, 10), 0);
  EXPECT_LT(heap_in_use() - before, grown / 8) << "the array of the burst stayed";
  zvrt_clock_advance(20);
  EXPECT_EQ(log_, (std::vector<std::string>{at("early", 10), at("late", 20)}));
  ctimer_free_internal(&late.timer, 2);
  ctimer_free_internal(&early.timer, 2);
}

// A full heap with an eighth or more of its slots emptied by stopped
// timers reuses them instead of doubling its array.
TEST_F(RtTimer, HeapReusesStoppedSlotsBeforeGrowing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "mallinfo2 does not see a sanitizer's allocator";
#endif
  constexpr size_t kFull = 65536, kStopped = 16384;
  std::vector<stored_timer> many(kFull + kStopped / 2);
  auto setup = [&](size_t i) {
    return ctimer_setup_internal(&many[i].store, &many[i].timer, 2, 2, 1000 + i, 1000, on_fire, nullptr, 0, 0);
  };
  for (size_t i = 0; i < kFull; ++i) ASSERT_EQ(setup(i), 0);
  const size_t full = heap_in_use();
  // Every fourth timer from the second on: none of them is the earliest.
  for (size_t i = 0, n = 0; n < kStopped; i += 4, ++n) ctimer_unsetup_internal(&many[i + 1].timer, 2);
  for (size_t i = kFull; i < many.size(); ++i) ASSERT_EQ(setup(i), 0);
  EXPECT_LT(heap_in_use(), full + kFull * 4) << "the array grew although a quarter of it was empty";
  for (stored_timer &s : many) ctimer_free_internal(&s.timer, 2);
}

TEST_F(RtTimer, ElapsedSecondsFollowTheManualClock) {
  unsigned long s = ctimer_elapsedsecs();
  zvrt_clock_advance(3000);
  EXPECT_EQ(ctimer_elapsedsecs() - s, 3u);
}

TEST(RtClock, SwitchingTheManualClockOffNeverStepsBack) {
  zvrt_clock_set_manual(1);
  uint64_t t0 = zvrt_clock_now_ms();
  zvrt_clock_advance(3600 * 1000);
  zvrt_clock_set_manual(0);
  EXPECT_GE(zvrt_clock_now_ms(), t0 + 3600 * 1000);
}

// Real clock: the loop fires a timer not before its deadline.
TEST(RtTimerLoop, FiresNotEarlyFromTheLoop) {
  struct rec {
    ctimer *timer = nullptr;
    uint64_t armed = 0;
    uint64_t fired = 0;
  } r;
  r.armed = zvrt_clock_now_ms();
  ASSERT_EQ(ctimer_setup_internal(
                nullptr, &r.timer, 2, 2, 20, 1000,
                [](ctimer *, void *arg) { static_cast<rec *>(arg)->fired = zvrt_clock_now_ms(); }, &r, 0, 0),
            0);
  zvrt_loop_run_until([](void *arg) { return static_cast<rec *>(arg)->fired != 0 ? 1 : 0; }, &r, 5000);
  ASSERT_NE(r.fired, 0u);
  EXPECT_GE(r.fired, r.armed + 20);
  ctimer_free_internal(&r.timer, 2);
}

}  // namespace
