// The thread's clock and the manual clock of the tests.
#include "loop/clock.h"

#include <time.h>

#include "timer/heap.h"
#include "zvrt/log.h"
#include "zvrt/loop.h"

namespace zvrt {

uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t now_ns(thread_rec *t) {
  if (t->manual) return t->manual_ns;
  return t->held ? t->held_ns : mono_ns() + t->offset_ns;
}

void clock_hold(thread_rec *t) {
  t->held = false;
  t->held_ns = now_ns(t);
  t->held = true;
}

}  // namespace zvrt

using zvrt::thread_rec;

extern "C" {

ZVRT_API void zvrt_clock_set_manual(int on) {
  thread_rec *t = zvrt::self();
  if ((on != 0) == t->manual) return;
  zvrt::clock_let_go(t);
  if (on != 0) {
    t->manual_ns = zvrt::now_ns(t);
    t->manual = true;
  } else {
    // Never step back: when the manual clock ran ahead, the real clock
    // continues from there.
    uint64_t real = zvrt::mono_ns();
    if (t->manual_ns > real + t->offset_ns) t->offset_ns = t->manual_ns - real;
    t->manual = false;
  }
  zvrt::timers_rearm(t);
}

ZVRT_API int zvrt_clock_is_manual(void) {
  return zvrt::self()->manual ? 1 : 0;
}

ZVRT_API void zvrt_clock_advance(uint64_t ms) {
  thread_rec *t = zvrt::self();
  if (!t->manual) {
    bugmsg("zvrt_clock_advance: the manual clock is off");
    return;
  }
  if (t->advancing) {
    bugmsg("zvrt_clock_advance: called from a timer during an advance");
    return;
  }
  uint64_t span = ms > UINT64_MAX / 2000000u ? UINT64_MAX / 2 : ms * 1000000u;
  zvrt::timers_advance(t, t->manual_ns + span);
}

ZVRT_API uint64_t zvrt_clock_now_ms(void) {
  return zvrt::now_ns(zvrt::self()) / 1000000u;
}

}  // extern "C"
