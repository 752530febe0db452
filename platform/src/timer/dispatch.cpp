// Driving the heap: one libuv timer armed for the earliest deadline, and
// the manual clock's advance.
//
// libuv counts whole milliseconds of its own (cached) loop time, so the
// libuv timer is armed for the deadline rounded up to the next millisecond;
// a wake-up that still comes before the deadline fires nothing and re-arms.
#include "loop/clock.h"
#include "timer/heap.h"

namespace zvrt {

namespace {

void fire(thread_rec *t, ctimer *tm) {
  heap_remove(t, tm);
  ++t->callbacks;
  // The handler may re-arm, stop or free the timer and free its owner:
  // nothing of either is touched afterwards.
  clock_hold(t);
  tm->handler(tm, tm->arg);
  clock_let_go(t);
}

void on_heap_timer(uv_timer_t *handle) {
  auto *t = static_cast<thread_rec *>(handle->data);
  t->heap_timer_armed = false;
  timers_run_due(t);
}

}  // namespace

void timers_run_due(thread_rec *t) {
  if (t->manual) return;
  uint64_t now = now_ns(t);
  // Timers armed by the handlers of this round wait for the next one, so a
  // handler that re-arms for 0 ms cannot starve the loop.
  uint64_t last_seq = t->arm_seq;
  // What the handlers send leaves together when the round ends.
  send_scope_enter(t);
  while (ctimer *top = heap_top(t)) {
    if (deadline_of(t, top) > now || seq_of(t, top) > last_seq || t->manual) break;
    fire(t, top);
  }
  send_scope_leave(t);
  timers_rearm(t);
}

void timers_rearm(thread_rec *t) {
  ctimer *top = heap_top(t);
  if (t->manual || top == nullptr || t->tearing_down || !t->loop_ok) {
    if (t->heap_timer_armed) {
      uv_timer_stop(&t->heap_timer);
      t->heap_timer_armed = false;
    }
    return;
  }
  uint64_t deadline = deadline_of(t, top);
  uint64_t mono = deadline > t->offset_ns ? deadline - t->offset_ns : 0;
  uint64_t due_ms = (mono + 999999u) / 1000000u;
  if (t->heap_timer_armed && t->heap_timer_due_ms == due_ms) return;
  uv_update_time(&t->loop);
  uint64_t base = uv_now(&t->loop);
  uv_timer_start(&t->heap_timer, on_heap_timer, due_ms > base ? due_ms - base : 0, 0);
  t->heap_timer_armed = true;
  t->heap_timer_due_ms = due_ms;
}

void timers_advance(thread_rec *t, uint64_t target_ns) {
  t->advancing = true;
  while (ctimer *top = heap_top(t)) {
    uint64_t deadline = deadline_of(t, top);
    if (deadline > target_ns || !t->manual) break;
    if (deadline > t->manual_ns) t->manual_ns = deadline;
    // Timers of one instant are one round: their datagrams leave together.
    send_scope_enter(t);
    fire(t, top);
    while (ctimer *next = heap_top(t)) {
      if (deadline_of(t, next) != deadline || !t->manual) break;
      fire(t, next);
    }
    send_scope_leave(t);
  }
  if (t->manual && target_ns > t->manual_ns) t->manual_ns = target_ns;
  t->advancing = false;
}

}  // namespace zvrt
