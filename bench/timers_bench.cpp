// Cost of the runtime's timers: arming, re-arming and firing up to 100,000
// timers of one thread, and the memory one armed timer takes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zvrt/zvrt.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct owner {
  ctimer *timer = nullptr;
  unsigned long fired = 0;
};

unsigned long g_fired = 0;

void on_fire(ctimer *, void *arg) {
  ++static_cast<owner *>(arg)->fired;
  ++g_fired;
}

// Deadlines spread over a minute, from a fixed pseudo-random sequence.
std::vector<unsigned long> deadlines(size_t n, uint32_t seed) {
  std::vector<unsigned long> v(n);
  uint32_t x = seed;
  for (auto &d : v) {
    x = x * 1664525u + 1013904223u;
    d = 1 + (x >> 8) % 60000;
  }
  return v;
}

int arm(owner &o, unsigned long ms) {
  return ctimer_setup_internal(nullptr, &o.timer, 2, 2, ms, 1000, on_fire, &o, 0, 0);
}

void release_all(std::vector<owner> &owners) {
  for (auto &o : owners) ctimer_free_internal(&o.timer, 2);
}

benchmark::Counter per_op(double ops) {
  return benchmark::Counter(ops, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Memory of n armed timers, measured on a fresh thread so that the heap's
// slot array is counted too: timer records, allocation headers, slots.
double bytes_per_armed_timer(size_t n) {
  double result = 0;
  std::thread([&] {
    zvrt_clock_set_manual(1);  // creates the thread's record and loop first
    auto when = deadlines(n, 4);
    std::vector<owner> owners(n);
    struct mallinfo2 before = mallinfo2();
    for (size_t i = 0; i < n; ++i) arm(owners[i], when[i]);
    struct mallinfo2 after = mallinfo2();
    result = static_cast<double>(after.uordblks - before.uordblks) / static_cast<double>(n);
    release_all(owners);
  }).join();
  return result;
}

// First arming: allocates the timer and inserts it.
void BM_TimerArm(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  size_t n = static_cast<size_t>(state.range(0));
  auto when = deadlines(n, 1);
  std::vector<owner> owners(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) arm(owners[i], when[i]);
    state.PauseTiming();
    release_all(owners);
    state.ResumeTiming();
  }
  state.counters["time_per_timer"] = per_op(static_cast<double>(n));
  state.counters["bytes_per_timer"] = bytes_per_armed_timer(n);
  zvrt_clock_set_manual(0);
}

// Re-arming armed timers for new deadlines: no allocation, a heap move.
void BM_TimerRearm(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  size_t n = static_cast<size_t>(state.range(0));
  auto first = deadlines(n, 1);
  auto second = deadlines(n, 2);
  std::vector<owner> owners(n);
  for (size_t i = 0; i < n; ++i) arm(owners[i], first[i]);
  long live = zvrt_alloc_live();
  bool flip = false;
  for (auto _ : state) {
    const auto &when = flip ? first : second;
    for (size_t i = 0; i < n; ++i) arm(owners[i], when[i]);
    flip = !flip;
  }
  if (zvrt_alloc_live() != live) state.SkipWithError("re-arming allocated");
  state.counters["time_per_rearm"] = per_op(static_cast<double>(n));
  release_all(owners);
  zvrt_clock_set_manual(0);
}

// Firing: every timer falls due within one advance of the manual clock.
void BM_TimerFire(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  size_t n = static_cast<size_t>(state.range(0));
  auto when = deadlines(n, 3);
  std::vector<owner> owners(n);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < n; ++i) arm(owners[i], when[i]);
    state.ResumeTiming();
    zvrt_clock_advance(60001);
  }
  state.counters["time_per_fire"] = per_op(static_cast<double>(n));
  release_all(owners);
  zvrt_clock_set_manual(0);
}

// Firing from the real loop: one libuv timer drives the whole heap.
void BM_TimerFireLoop(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<owner> owners(n);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < n; ++i) arm(owners[i], 1 + i % 4);
    g_fired = 0;
    state.ResumeTiming();
    zvrt_loop_run_until([](void *arg) { return g_fired >= *static_cast<size_t *>(arg) ? 1 : 0; }, &n, 10000);
  }
  state.counters["time_per_fire"] = per_op(static_cast<double>(n));
  release_all(owners);
}

BENCHMARK(BM_TimerArm)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerRearm)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerFire)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerFireLoop)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
