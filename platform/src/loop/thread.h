// The runtime's per-thread record: the thread's libuv loop, its clock, its
// timer heap, its allocation accounting, its per-thread memory slots and
// its socket bookkeeping. One record per thread, created on the thread's
// first use of the runtime and torn down when the thread ends.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct ctimer;
struct csock;

namespace zvrt {
struct alloc_owner;
}

namespace zvrt {

// A heap slot keeps the ordering key next to the timer, so that sifting
// compares without touching the timer records.
struct heap_slot {
  uint64_t deadline_ns;
  uint64_t seq;
  ctimer *tm;
};

// The high bit of an armed timer's heap_index says it sits in the far
// heap; the rest is its position there.
constexpr uint32_t kFarMark = 1u << 31;

// Removed timers leave their slot behind (tm = null), skipped at the top
// and dropped in bulk when they make up half the heap.
struct timer_heap {
  heap_slot *slots = nullptr;
  size_t len = 0;
  size_t cap = 0;
  size_t dead = 0;    // slots of removed timers
  uint32_t mark = 0;  // or'ed into its timers' heap_index (timer/heap.h)
};

struct thread_rec {
  uint64_t serial = 0;  // process-wide number of the record, never reused

  // Loop. It may be missing (loop_ok false) when it could not be made
  // (too few descriptors); ensure_loop tries again.
  bool loop_ok = false;
  int loop_error = 0;  // errno of the last failure to make it
  uv_loop_t loop{};
  uv_timer_t heap_timer{};  // armed for the earliest deadline of the heap
  uv_timer_t wait_timer{};  // bounds zvrt_loop_wait
  bool heap_timer_armed = false;
  uint64_t heap_timer_due_ms = 0;  // libuv time the heap timer is armed for
  bool stop = false;
  bool tearing_down = false;
  unsigned long callbacks = 0;  // callbacks run, for zvrt_loop_run_once

  // Clock.
  bool manual = false;
  uint64_t manual_ns = 0;  // the manual clock's time
  uint64_t offset_ns = 0;  // added to CLOCK_MONOTONIC when not manual
  bool advancing = false;  // inside zvrt_clock_advance
  // While the loop runs one callback, the thread's time is read once, when
  // the callback starts (clock_hold), and kept until it returns: a burst's
  // answer reads the clock a dozen times, one reading is as good. A loop
  // run inside the callback lets go of it, so what follows reads afresh.
  bool held = false;
  uint64_t held_ns = 0;

  // Timers: those due soon when armed in `heap`, the others in `far`
  // (timer/heap.cpp).
  timer_heap heap;
  timer_heap far{nullptr, 0, 0, 0, kFarMark};
  uint64_t arm_seq = 0;
  unsigned long timers = 0;  // allocated ctimer records

  // Allocation accounting (mem/alloc.cpp; made on the first allocation)
  // and the failure seam.
  alloc_owner *alloc = nullptr;
  unsigned long fail_nth = 0;
  bool fail_all = false;

  // Per-thread memory: block of each key, indexed by the key's index.
  std::vector<void *> blocks;

  // Sockets of the thread (doubly linked through the records), and the
  // timer that runs their deferred work (errors and failure closes found
  // inside a caller's call) from the loop.
  csock *sockets = nullptr;
  unsigned long socket_count = 0;
  uv_timer_t defer_timer{};
  bool defer_armed = false;

  // Datagrams sent while the loop delivers a socket's input or fires
  // timers wait in the thread's send batch and leave together when the
  // outermost of those scopes ends (csock installs send_flush).
  unsigned send_scope = 0;
  void (*send_flush)(thread_rec *t) = nullptr;

  // Text buffers of the utilities.
  char text_ring[8][64] = {};
  unsigned text_next = 0;
  char proto_buf[16] = {};
  char time_buf[32] = {};
};

// Opens and closes a send scope (see send_scope); the outermost close
// sends what the batch holds.
inline void send_scope_enter(thread_rec *t) {
  ++t->send_scope;
}
inline void send_scope_leave(thread_rec *t) {
  if (--t->send_scope == 0 && t->send_flush != nullptr) t->send_flush(t);
}

// Holds the thread's time (see held) for a callback the loop runs, and
// lets go of it when the callback returns.
void clock_hold(thread_rec *t);
inline void clock_let_go(thread_rec *t) {
  t->held = false;
}

// The calling thread's record, created on first use (never null). Its
// loop may be missing when it could not be made; see ensure_loop.
thread_rec *self();
// True when the record has its loop, making it now if it has none (a
// failure is logged once per attempt and leaves loop_error set).
bool ensure_loop(thread_rec *t);
// The calling thread's record when it exists, else null.
thread_rec *self_if_exists();

// Every live record of the process; read and changed under threads_mutex.
std::mutex &threads_mutex();
std::vector<thread_rec *> &threads_locked();

// Hooks of the subsystems, run at thread end after the per-thread memory
// destructors (sockets, then timers, and last the allocation accounting).
void csock_thread_end(thread_rec *t);
void timer_thread_end(thread_rec *t);
void threadmem_thread_end(thread_rec *t);
void alloc_thread_end(thread_rec *t);

}  // namespace zvrt
