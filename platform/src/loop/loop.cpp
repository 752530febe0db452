// Running the thread's loop, alone or embedded in a host's loop.
#include <cerrno>
#include <climits>

#include "loop/clock.h"
#include "timer/heap.h"
#include "zvrt/loop.h"

namespace {

// The wait timer ends the pass it bounds. It may already be due when the
// pass first runs its timers (the thread was late: more than the timeout
// passed since it was started), and then a pass that only ran it would
// poll with no limit at all (libuv counts no timer as work); stopping the
// loop makes that poll return at once.
void on_wait_timer(uv_timer_t *timer) {
  uv_stop(timer->loop);
}

int iterate(zvrt::thread_rec *t, uv_run_mode mode) {
  unsigned long before = t->callbacks;
  // Run from inside a callback, the loop ends its hold on the time: the
  // callback reads the clock afresh afterwards.
  zvrt::clock_let_go(t);
  uv_run(&t->loop, mode);
  zvrt::clock_let_go(t);
  // libuv's clock may lag the precise one by up to a millisecond: timers
  // already due by our clock fire now rather than on a later wake-up.
  if (ctimer *top = zvrt::heap_top(t); top != nullptr && !t->manual && zvrt::deadline_of(t, top) <= zvrt::now_ns(t))
    zvrt::timers_run_due(t);
  unsigned long ran = t->callbacks - before;
  return ran > INT_MAX ? INT_MAX : static_cast<int>(ran);
}

}  // namespace

using zvrt::thread_rec;

extern "C" {

ZVRT_API int zvrt_loop_ready(void) {
  thread_rec *t = zvrt::self();
  if (zvrt::ensure_loop(t)) return 0;
  errno = t->loop_error;
  return -1;
}

ZVRT_API int zvrt_loop_run(void) {
  thread_rec *t = zvrt::self();
  if (!zvrt::ensure_loop(t)) return -1;
  t->stop = false;
  // Returns when stopped, or when nothing is left that could ever wake it.
  while (!t->stop) {
    iterate(t, UV_RUN_ONCE);
    if (!uv_loop_alive(&t->loop)) break;
  }
  t->stop = false;
  return 0;
}

ZVRT_API int zvrt_loop_run_once(void) {
  thread_rec *t = zvrt::self();
  return t->loop_ok ? iterate(t, UV_RUN_NOWAIT) : 0;
}

ZVRT_API int zvrt_loop_wait(int timeout_ms) {
  thread_rec *t = zvrt::self();
  if (!t->loop_ok) return 0;
  // A non-blocking pass first: it finishes closes and registers new
  // watchers, which would otherwise end the blocking pass at once.
  int ran = iterate(t, UV_RUN_NOWAIT);
  if (ran > 0 || timeout_ms == 0) return ran;
  uv_update_time(&t->loop);
  if (timeout_ms > 0) uv_timer_start(&t->wait_timer, on_wait_timer, static_cast<uint64_t>(timeout_ms), 0);
  ran = iterate(t, UV_RUN_ONCE);
  uv_timer_stop(&t->wait_timer);
  return ran;
}

ZVRT_API int zvrt_loop_run_until(int (*pred)(void *arg), void *arg, int timeout_ms) {
  uint64_t end = zvrt::mono_ns() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000000u;
  for (;;) {
    int v = pred(arg);
    if (v != 0) return v;
    uint64_t now = zvrt::mono_ns();
    if (now >= end) return v;
    // The predicate may depend on anything (another thread, a handle of
    // the host's): it is asked again at least every 10 ms.
    uint64_t left_ms = (end - now + 999999u) / 1000000u;
    zvrt_loop_wait(left_ms > 10 ? 10 : static_cast<int>(left_ms));
  }
}

ZVRT_API void zvrt_loop_stop(void) {
  thread_rec *t = zvrt::self();
  t->stop = true;
  if (t->loop_ok) uv_stop(&t->loop);
}

ZVRT_API int zvrt_loop_fd(void) {
  thread_rec *t = zvrt::self();
  return t->loop_ok ? uv_backend_fd(&t->loop) : -1;
}

ZVRT_API int zvrt_loop_timeout(void) {
  thread_rec *t = zvrt::self();
  if (!t->loop_ok) return -1;
  uv_update_time(&t->loop);
  // libuv says 0 while it has watchers to register (the host must run an
  // iteration first), and also when nothing is alive: then there is no
  // deadline at all.
  int timeout = uv_loop_alive(&t->loop) ? uv_backend_timeout(&t->loop) : -1;
  if (!t->manual) {
    if (ctimer *top = zvrt::heap_top(t)) {
      uint64_t now = zvrt::now_ns(t);
      uint64_t deadline = zvrt::deadline_of(t, top);
      uint64_t ms = deadline > now ? (deadline - now + 999999u) / 1000000u : 0;
      int own = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      if (timeout < 0 || own < timeout) timeout = own;
    }
  }
  return timeout;
}

ZVRT_API void *zvrt_loop_uv(void) {
  thread_rec *t = zvrt::self();
  return zvrt::ensure_loop(t) ? &t->loop : nullptr;
}

ZVRT_API void zvrt_loop_note_callback(void) {
  ++zvrt::self()->callbacks;
}

}  // extern "C"
