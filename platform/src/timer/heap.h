// The thread's deadline heap of armed timers and the libuv timer that
// drives it.
#pragma once

#include <cstdint>

#include "loop/thread.h"
#include "zvrt/timer.h"

// The deadline and the arming order of an armed timer live in its heap
// slot only (see deadline_of).
struct ctimer {
  uint64_t period_ns;  // the last period, for restart
  ctimer_handler handler;
  void *arg;
  zvrt::thread_rec *owner;
  uint32_t heap_index;  // position in the heap, kNotArmed when stopped
  uint32_t magic;
};

namespace zvrt {

constexpr uint32_t kNotArmed = UINT32_MAX;

// Inserts an unarmed timer for deadline_ns (in the thread's clock) with
// its arming order seq (which breaks ties of deadlines); false when the
// heap cannot grow. Never fails while a removed timer's slot is waiting to
// be reused, so re-arming an armed timer never fails.
bool heap_insert(thread_rec *t, ctimer *tm, uint64_t deadline_ns, uint64_t seq);
// Removes an armed timer, in O(1) unless it is the earliest.
void heap_remove(thread_rec *t, ctimer *tm);
// The earliest armed timer, or null.
ctimer *heap_top(thread_rec *t);

// Deadline and arming order of an armed timer of thread t.
inline uint64_t deadline_of(const thread_rec *t, const ctimer *tm) {
  return t->heap.slots[tm->heap_index].deadline_ns;
}
inline uint64_t seq_of(const thread_rec *t, const ctimer *tm) {
  return t->heap.slots[tm->heap_index].seq;
}

// Arms the libuv timer for the earliest deadline (real clock), or stops it
// (no timer, or the manual clock).
void timers_rearm(thread_rec *t);
// Real clock: fires the timers that are due now (the precise clock, not
// libuv's millisecond one), then re-arms the libuv timer.
void timers_run_due(thread_rec *t);
// Manual clock: moves the time to target_ns, firing due timers in order.
void timers_advance(thread_rec *t, uint64_t target_ns);

}  // namespace zvrt
