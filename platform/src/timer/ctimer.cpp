// One-shot timers kept in a handle field of their owner, or in a store
// inside the owner's record.
#include <cstdlib>

#include "loop/clock.h"
#include "mem/alloc.h"
#include "timer/heap.h"
#include "zvrt/log.h"
#include "zvrt/timer.h"

namespace zvrt {

namespace {

// Kinds of timer records (the tag's high byte).
constexpr uint32_t kTimerKind = 0xa7u;  // allocated
constexpr uint32_t kStoreKind = 0xb5u;  // in a ctimer_store
constexpr uint64_t kLongestNs = uint64_t{1} << 62;

uint32_t tag_for(uint32_t kind, const thread_rec *t) {
  return kind << 24 | static_cast<uint32_t>(t->serial & 0xffffffu);
}
uint32_t kind_of(const ctimer *tm) {
  return tm->tag >> 24;
}

// Whether the timer was taken by thread t: its tag names t, and an armed
// one sits in t's heap.
bool owned_by(const ctimer *tm, const thread_rec *t) {
  if ((tm->tag & 0xffffffu) != (t->serial & 0xffffffu)) return false;
  return tm->heap_index == kNotArmed || armed_in(t, tm);
}

// The timer of a field, when it is a live timer of the calling thread.
ctimer *checked(const char *fn, ctimer *tm, thread_rec *t) {
  if (kind_of(tm) != kTimerKind && kind_of(tm) != kStoreKind) {
    bugmsg("%s: not a timer", fn);
    return nullptr;
  }
  if (!owned_by(tm, t)) {
    bugmsg("%s: timer belongs to another thread", fn);
    return nullptr;
  }
  return tm;
}

int arm(thread_rec *t, ctimer *tm) {
  if (tm->heap_index != kNotArmed) heap_remove(t, tm);
  uint64_t now = now_ns(t);
  uint64_t deadline = tm->period_ns > UINT64_MAX - now ? UINT64_MAX : now + tm->period_ns;
  if (!heap_insert(t, tm, deadline, ++t->arm_seq, now)) return -1;
  timers_rearm(t);
  return 0;
}

void disarm(thread_rec *t, ctimer *tm) {
  if (tm->heap_index == kNotArmed) return;
  bool was_top = heap_top(t) == tm;
  heap_remove(t, tm);
  // A later top only makes the libuv timer wake early (which fires
  // nothing); an empty heap must not keep the loop alive.
  if (was_top && heap_top(t) == nullptr) timers_rearm(t);
}

}  // namespace

static_assert(sizeof(ctimer) == sizeof(ctimer_store) && alignof(ctimer) == alignof(ctimer_store),
              "ctimer_store holds a ctimer");

namespace {

ctimer *in_store(ctimer_store *store) {
  return reinterpret_cast<ctimer *>(store);
}

// The timer of a store in use, when it is one of the calling thread's.
ctimer *store_in_use(const char *fn, ctimer_store *store, thread_rec *t) {
  ctimer *tm = in_store(store);
  if (tm->tag == 0) return nullptr;
  if (kind_of(tm) != kStoreKind || !owned_by(tm, t)) {
    bugmsg("%s: not a timer store of this thread", fn);
    return nullptr;
  }
  return tm;
}

// Takes an unused store into use; null when the failure seam says so.
ctimer *store_take(ctimer_store *store, thread_rec *t) {
  if (alloc_should_fail()) return nullptr;
  ctimer *tm = in_store(store);
  tm->heap_index = kNotArmed;
  tm->tag = tag_for(kStoreKind, t);
  ++t->timers;
  return tm;
}

// Ends the use of a store: stopped, and as if zero-filled.
void store_end(thread_rec *t, ctimer *tm) {
  disarm(t, tm);
  *reinterpret_cast<ctimer_store *>(tm) = ctimer_store{};
  --t->timers;
}

}  // namespace

int store_setup(ctimer_store *store, uint64_t delay_ms, ctimer_handler handler, void *arg) {
  thread_rec *t = self();
  ctimer *tm = in_store(store);
  if (tm->tag == 0) {
    if (store_take(store, t) == nullptr) return -1;
  } else if (store_in_use("store_setup", store, t) == nullptr) {
    return -1;
  }
  tm->period_ns = delay_ms > kLongestNs / 1000000u ? kLongestNs : delay_ms * 1000000u;
  tm->handler = handler;
  tm->arg = arg;
  return arm(t, tm);
}

void store_stop(ctimer_store *store) {
  thread_rec *t = self();
  if (ctimer *tm = store_in_use("store_stop", store, t)) disarm(t, tm);
}

void store_release(ctimer_store *store) {
  thread_rec *t = self();
  if (ctimer *tm = store_in_use("store_release", store, t)) store_end(t, tm);
}

void timer_thread_end(thread_rec *t) {
  // Timers still armed now belong to records nobody frees any more; a
  // stored one only ends its use.
  while (ctimer *top = heap_top(t)) {
    heap_remove(t, top);
    if (kind_of(top) == kStoreKind) {
      *reinterpret_cast<ctimer_store *>(top) = ctimer_store{};
    } else {
      top->tag = 0;
      release(top, "ctimer", 0);
    }
    --t->timers;
  }
  heap_free(t);
  timers_rearm(t);
}

}  // namespace zvrt

using zvrt::thread_rec;

extern "C" {

ZVRT_API unsigned long ctimer_elapsedsecs(void) {
  return static_cast<unsigned long>(zvrt::now_ns(zvrt::self()) / 1000000000u);
}

ZVRT_API int ctimer_setup_internal(ctimer_store *store, ctimer **timer, int, int, unsigned long value,
                                   unsigned long divisor, ctimer_handler handler, void *arg, int, int) {
  if (timer == nullptr || handler == nullptr) {
    bugmsg("ctimer_setup_internal: needs a timer field and a handler");
    return -1;
  }
  if (divisor == 0) {
    bugmsg("ctimer_setup_internal: divisor 0");
    return -1;
  }
  thread_rec *t = zvrt::self();
  ctimer *tm = *timer;
  if (tm == nullptr && store != nullptr) {
    if (zvrt::in_store(store)->tag != 0) {
      bugmsg("ctimer_setup_internal: the store is in use");
      return -1;
    }
    tm = zvrt::store_take(store, t);
    if (tm == nullptr) return -1;
    *timer = tm;
  } else if (tm == nullptr) {
    tm = static_cast<ctimer *>(zvrt::alloc(sizeof(ctimer), "ctimer", 0, true));
    if (tm == nullptr) return -1;
    tm->heap_index = zvrt::kNotArmed;
    tm->tag = zvrt::tag_for(zvrt::kTimerKind, t);
    ++t->timers;
    *timer = tm;
  } else if (zvrt::checked("ctimer_setup_internal", tm, t) == nullptr) {
    return -1;
  }
  // value * 10^9 needs 94 bits when unsigned long has 64; with 32 bits it
  // stays below 2^62 and fits a uint64_t.
#if defined(__SIZEOF_INT128__)
  unsigned __int128 ns = static_cast<unsigned __int128>(value) * 1000000000u / divisor;
#else
  static_assert(sizeof(unsigned long) <= 4, "no 128-bit integer for a 64-bit unsigned long");
  uint64_t ns = static_cast<uint64_t>(value) * 1000000000u / divisor;
#endif
  tm->period_ns = ns > zvrt::kLongestNs ? zvrt::kLongestNs : static_cast<uint64_t>(ns);
  tm->handler = handler;
  tm->arg = arg;
  return zvrt::arm(t, tm);
}

ZVRT_API int ctimer_restart_internal(ctimer **timer, int) {
  if (timer == nullptr || *timer == nullptr) return -1;
  thread_rec *t = zvrt::self();
  ctimer *tm = zvrt::checked("ctimer_restart_internal", *timer, t);
  if (tm == nullptr) return -1;
  return zvrt::arm(t, tm);
}

ZVRT_API void ctimer_unsetup_internal(ctimer **timer, int) {
  if (timer == nullptr || *timer == nullptr) return;
  thread_rec *t = zvrt::self();
  ctimer *tm = zvrt::checked("ctimer_unsetup_internal", *timer, t);
  if (tm != nullptr) zvrt::disarm(t, tm);
}

ZVRT_API void ctimer_free_internal(ctimer **timer, int) {
  if (timer == nullptr || *timer == nullptr) return;
  thread_rec *t = zvrt::self();
  ctimer *tm = zvrt::checked("ctimer_free_internal", *timer, t);
  if (tm == nullptr) return;
  *timer = nullptr;
  if (zvrt::kind_of(tm) == zvrt::kStoreKind) {
    zvrt::store_end(t, tm);
    return;
  }
  zvrt::disarm(t, tm);
  tm->tag = 0;
  zvrt::release(tm, "ctimer", 0);
  --t->timers;
}

ZVRT_API unsigned long ctimer_endsecs_internal(ctimer **timer, int) {
  if (timer == nullptr || *timer == nullptr || (*timer)->heap_index == zvrt::kNotArmed) return 0;
  // Only the thread that armed it can read its heap slot.
  thread_rec *t = zvrt::self();
  if (!zvrt::owned_by(*timer, t)) return 0;
  return static_cast<unsigned long>((zvrt::deadline_of(t, *timer) + 999999999u) / 1000000000u);
}

ZVRT_API int ctimer_is_running(ctimer *const *timer) {
  return timer != nullptr && *timer != nullptr && (*timer)->heap_index != zvrt::kNotArmed;
}

ZVRT_API unsigned long zvrt_timer_count(void) {
  return zvrt::self()->timers;
}

}  // extern "C"
