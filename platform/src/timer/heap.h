// The thread's deadline heap of armed timers and the libuv timer that
// drives it.
#pragma once

#include <cstdint>

#include "loop/thread.h"
#include "zvrt/timer.h"

// The deadline and the arming order of an armed timer live in its heap
// slot only (see deadline_of). The tag says what the record is (its kind,
// 0 for an unused store) and which thread took it (the low 24 bits of the
// thread's serial); an armed timer is also told by its own heap slot.
struct ctimer {
  uint64_t period_ns;  // the last period, for restart
  ctimer_handler handler;
  void *arg;
  uint32_t heap_index;  // position in the heap, kNotArmed when stopped
  uint32_t tag;         // kind << 24 | owner serial (24 bits); 0 = unused
};

namespace zvrt {

constexpr uint32_t kNotArmed = UINT32_MAX;
// A timer due within this time when armed goes to the near heap.
constexpr uint64_t kNearNs = 10ull * 1000 * 1000 * 1000;

// Inserts an unarmed timer for deadline_ns (in the thread's clock, armed
// at now_ns) with its arming order seq (which breaks ties of deadlines);
// false when the heap cannot grow. Never fails while a removed timer's
// slot is waiting to be reused, so re-arming an armed timer never fails.
bool heap_insert(thread_rec *t, ctimer *tm, uint64_t deadline_ns, uint64_t seq, uint64_t now_ns);
// Removes an armed timer, in O(1) unless it is the earliest.
void heap_remove(thread_rec *t, ctimer *tm);
// The earliest armed timer, or null.
ctimer *heap_top(thread_rec *t);
// Frees both heaps' arrays (the thread's timers are gone).
void heap_free(thread_rec *t);

// The heap an armed timer of thread t sits in, and its slot there.
inline const timer_heap &heap_of(const thread_rec *t, const ctimer *tm) {
  return (tm->heap_index & kFarMark) != 0 ? t->far : t->heap;
}
inline timer_heap &heap_of(thread_rec *t, const ctimer *tm) {
  return (tm->heap_index & kFarMark) != 0 ? t->far : t->heap;
}
inline uint32_t position_of(const ctimer *tm) {
  return tm->heap_index & ~kFarMark;
}
// Whether tm is armed in one of thread t's heaps.
inline bool armed_in(const thread_rec *t, const ctimer *tm) {
  const timer_heap &h = heap_of(t, tm);
  const uint32_t i = position_of(tm);
  return i < h.len && h.slots[i].tm == tm;
}

// Deadline and arming order of an armed timer of thread t.
inline uint64_t deadline_of(const thread_rec *t, const ctimer *tm) {
  return heap_of(t, tm).slots[position_of(tm)].deadline_ns;
}
inline uint64_t seq_of(const thread_rec *t, const ctimer *tm) {
  return heap_of(t, tm).slots[position_of(tm)].seq;
}

// Timers kept in a ctimer_store of their owner (timer/ctimer.cpp). The
// first arming takes the timer into use: it is counted like an allocated
// one and consults the allocation failure seam, so that an owner's
// failure path stays the same whichever kind of timer it has.
// store_setup arms it for delay_ms (re-arms an armed one): 0, or -1.
int store_setup(ctimer_store *store, uint64_t delay_ms, ctimer_handler handler, void *arg);
// Stops it; harmless when not in use.
void store_stop(ctimer_store *store);
// Stops it and ends its use (the store is as if zero-filled); harmless twice.
void store_release(ctimer_store *store);

// Arms the libuv timer for the earliest deadline (real clock), or stops it
// (no timer, or the manual clock).
void timers_rearm(thread_rec *t);
// Real clock: fires the timers that are due now (the precise clock, not
// libuv's millisecond one), then re-arms the libuv timer.
void timers_run_due(thread_rec *t);
// Manual clock: moves the time to target_ns, firing due timers in order.
void timers_advance(thread_rec *t, uint64_t target_ns);

}  // namespace zvrt
