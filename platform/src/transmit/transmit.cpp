// Retransmission schedules from eight-word profiles.
//
// Times of a profile are in its own units (word 0 per second) and are
// turned into milliseconds of the thread's clock, rounded up. The points
// lie on a fixed grid: each one is one (spread) interval after the
// previous point's scheduled time, so a late wake-up does not shift the
// later points.
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <mutex>

#include "timer/heap.h"
#include "zvrt/log.h"
#include "zvrt/loop.h"
#include "zvrt/transmit.h"
#include "zvrt/util.h"

namespace {

enum { kUnits = 0, kIrt = 1, kMrt = 2, kMrc = 3, kMrd = 4, kSpread = 5, kFlags = 6, kFactor = 7 };
constexpr uint32_t kFlagKeepSends = 1;
constexpr uint32_t kFlagSpreadPerMille = 2;
constexpr uint32_t kLargestInterval = 0x7fffffffu;

uint64_t units_to_ms(const uint32_t *profile, uint64_t units) {
  uint64_t per_sec = profile[kUnits];
  return (units * 1000u + per_sec - 1) / per_sec;
}

// The interval RT with the profile's spread: uniform in [RT - w5, RT + w5]
// units, or [RT - RT*w5/1000, RT + RT*w5/1000] with the per-mille flag (so
// that requests that left together come back apart, more so the longer
// they wait); never below one unit.
uint64_t spread_interval(const uint32_t *profile, uint32_t rt) {
  uint64_t spread = profile[kSpread];
  if ((profile[kFlags] & kFlagSpreadPerMille) != 0) spread = uint64_t{rt} * spread / 1000;
  if (spread == 0) return rt != 0 ? rt : 1;
  uint64_t low = rt > spread ? rt - spread : 0;
  uint64_t high = uint64_t{rt} + spread;
  uint64_t span = high - low + 1;
  uint64_t draw = (static_cast<uint64_t>(utillib_random_spread()) << 32 | utillib_random_spread()) % span;
  uint64_t value = low + draw;
  return value != 0 ? value : 1;
}

// The kinds of all runtimes of the process: a handful (one per name,
// profile and handler pair the code starts with), so they are kept in a
// fixed table and found by a scan. Entries never change once counted; a
// new one is added under the lock.
constexpr size_t kKinds = 256;
ctransmit_kind kinds[kKinds];
std::atomic<size_t> kinds_used{0};
std::mutex kinds_lock;

bool same_kind(const ctransmit_kind &k, const char *name, const uint32_t *profile, ctransmit_handler tick,
               ctransmit_handler timeout) {
  return k.profile == profile && k.tick == tick && k.timeout == timeout && k.name == name;
}

const ctransmit_kind *find_kind(const char *name, const uint32_t *profile, ctransmit_handler tick,
                                ctransmit_handler timeout) {
  size_t used = kinds_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i)
    if (same_kind(kinds[i], name, profile, tick, timeout)) return &kinds[i];
  std::lock_guard<std::mutex> hold(kinds_lock);
  used = kinds_used.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i)
    if (same_kind(kinds[i], name, profile, tick, timeout)) return &kinds[i];
  if (used == kKinds) return nullptr;
  kinds[used] = ctransmit_kind{name, profile, tick, timeout};
  kinds_used.store(used + 1, std::memory_order_release);
  return &kinds[used];
}

void on_timer(ctimer *, void *arg);

// Arms the timer for the point `at` (ms), or for the overall limit when
// that comes first.
int arm_at(ctransmit_runtime *rt, uint64_t at) {
  rt->at_timeout = 0;
  const uint32_t *profile = rt->kind->profile;
  if (profile[kMrd] != 0) {
    uint64_t limit = rt->start_ms + units_to_ms(profile, profile[kMrd]);
    if (at >= limit) {
      at = limit;
      rt->at_timeout = 1;
    }
  }
  rt->point_ms = at;
  uint64_t now = zvrt_clock_now_ms();
  if (zvrt::store_setup(&rt->timer, at > now ? at - now : 0, on_timer, rt) != 0) {
    rt->running = 0;
    return -1;
  }
  return 0;
}

void on_timer(ctimer *, void *arg) {
  auto *rt = static_cast<ctransmit_runtime *>(arg);
  if (rt->at_timeout) {
    rt->running = 0;
    rt->at_timeout = 0;
    if (rt->kind->timeout != nullptr) rt->kind->timeout(rt, rt->arg);
    return;
  }
  ++rt->points;
  // The handler may stop or free the runtime and its owner.
  if (rt->kind->tick != nullptr) rt->kind->tick(rt, rt->arg);
}

}  // namespace

extern "C" {

ZVRT_API int ctransmit_runtime_start(const char *name, ctransmit_runtime *rt, const uint32_t profile[8],
                                     ctransmit_handler tick, ctransmit_handler timeout, void *arg) {
  if (rt == nullptr || profile == nullptr) {
    bugmsg("ctransmit_runtime_start: %s: needs a runtime and a profile", name != nullptr ? name : "?");
    return -1;
  }
  if (profile[kUnits] == 0) {
    bugmsg("ctransmit_runtime_start: %s: profile has no time unit", name != nullptr ? name : "?");
    return -1;
  }
  const ctransmit_kind *kind = find_kind(name, profile, tick, timeout);
  if (kind == nullptr) {
    bugmsg("ctransmit_runtime_start: %s: more than %zu kinds of runtime", name != nullptr ? name : "?", kKinds);
    return -1;
  }
  rt->kind = kind;
  rt->arg = arg;
  rt->start_ms = zvrt_clock_now_ms();
  rt->rt = profile[kIrt] != 0 ? profile[kIrt] : 1;
  if (rt->rt > kLargestInterval) rt->rt = kLargestInterval;
  rt->points = 0;
  rt->sends = (profile[kFlags] & kFlagKeepSends) != 0 ? rt->sends + 1 : 1;
  rt->running = 1;
  return arm_at(rt, rt->start_ms + units_to_ms(profile, spread_interval(profile, rt->rt)));
}

ZVRT_API int ctransmit_rt_advance(ctransmit_runtime *rt) {
  if (rt == nullptr || rt->kind == nullptr || !rt->running) return 0;
  const uint32_t *profile = rt->kind->profile;
  if (profile[kMrc] != 0 && rt->points >= profile[kMrc]) return 0;
  uint64_t next = rt->rt;
  if (profile[kFactor] > 1) next *= profile[kFactor];
  uint64_t cap = profile[kMrt] != 0 ? profile[kMrt] : kLargestInterval;
  if (cap > kLargestInterval) cap = kLargestInterval;
  if (next > cap) next = cap;
  rt->rt = static_cast<uint32_t>(next);
  ++rt->sends;
  return 1;
}

ZVRT_API int ctransmit_setup_rt_timer(ctransmit_runtime *rt) {
  if (rt == nullptr || rt->kind == nullptr || !rt->running) return -1;
  const uint32_t *profile = rt->kind->profile;
  return arm_at(rt, rt->point_ms + units_to_ms(profile, spread_interval(profile, rt->rt)));
}

ZVRT_API void ctransmit_runtime_stop(ctransmit_runtime *rt) {
  if (rt == nullptr) return;
  zvrt::store_stop(&rt->timer);
  rt->running = 0;
  rt->at_timeout = 0;
}

ZVRT_API void ctransmit_runtime_free(ctransmit_runtime *rt) {
  if (rt == nullptr) return;
  zvrt::store_release(&rt->timer);
  rt->running = 0;
  rt->at_timeout = 0;
}

ZVRT_API int ctransmit_runtime_is_running(const ctransmit_runtime *rt) {
  return rt != nullptr && rt->running;
}

ZVRT_API unsigned long ctransmit_runtime_sendcount(const ctransmit_runtime *rt) {
  return rt != nullptr ? rt->sends : 0;
}

ZVRT_API void ctransmit_runtime_output_infotext(const ctransmit_runtime *rt, zvrt_printf_fn out, void *arg) {
  if (rt == nullptr || out == nullptr) return;
  const char *name = rt->kind != nullptr && rt->kind->name != nullptr ? rt->kind->name : "-";
  if (!rt->running || rt->kind == nullptr) {
    out(arg, " %s: stopped, point %u, sends %u", name, rt->points, rt->sends);
    return;
  }
  uint64_t now = zvrt_clock_now_ms();
  uint64_t next = rt->point_ms > now ? rt->point_ms - now : 0;
  out(arg, " %s: point %u, sends %u, next %s in %" PRIu64 " ms, interval %" PRIu64 " ms", name, rt->points, rt->sends,
      rt->at_timeout ? "timeout" : "point", next, units_to_ms(rt->kind->profile, rt->rt));
}

}  // extern "C"
