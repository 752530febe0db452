// Creation and teardown of the per-thread runtime record.
//
// A single pthread key holds the record; its destructor runs when the
// thread ends: first the per-thread memory destructors (in reverse order of
// key creation; they may still close sockets and free timers, so the loop
// is alive), then whatever sockets and timers are left, and last the libuv
// loop itself.
#include "loop/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "zvrt/log.h"

namespace zvrt {

namespace {

pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
std::atomic<uint64_t> g_serial{0};
thread_local thread_rec *t_self = nullptr;

void close_walk_cb(uv_handle_t *handle, void *) {
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

void close_loop(thread_rec *t) {
  if (!t->loop_ok) return;
  uv_walk(&t->loop, close_walk_cb, nullptr);
  uv_run(&t->loop, UV_RUN_DEFAULT);
  int rc = uv_loop_close(&t->loop);
  if (rc != 0) bugmsg("zvrt: thread end: loop still busy: %s", uv_strerror(rc));
}

void thread_end(void *arg) {
  auto *t = static_cast<thread_rec *>(arg);
  t_self = t;
  t->tearing_down = true;
  threadmem_thread_end(t);
  csock_thread_end(t);
  timer_thread_end(t);
  close_loop(t);
  {
    std::lock_guard<std::mutex> lock(threads_mutex());
    auto &all = threads_locked();
    all.erase(std::remove(all.begin(), all.end(), t), all.end());
  }
  alloc_thread_end(t);
  t_self = nullptr;
  delete t;
}

void make_key() {
  if (pthread_key_create(&g_key, thread_end) != 0) {
    std::fprintf(stderr, "zvrt: cannot create the thread key\n");
    std::abort();
  }
}

thread_rec *create() {
  pthread_once(&g_key_once, make_key);
  auto *t = new (std::nothrow) thread_rec;
  if (t == nullptr) {
    std::fprintf(stderr, "zvrt: out of memory for the thread record\n");
    std::abort();
  }
  t->serial = ++g_serial;
  {
    std::lock_guard<std::mutex> lock(threads_mutex());
    threads_locked().push_back(t);
  }
  t_self = t;
  pthread_setspecific(g_key, t);
  // Without its loop (no descriptors left) the record still serves what
  // needs none (allocation, the clock); sockets and timers then fail.
  ensure_loop(t);
  return t;
}

}  // namespace

// Both live for the whole process (never destroyed, so threads that end
// during exit still find them).
std::mutex &threads_mutex() {
  static auto *mu = new std::mutex;
  return *mu;
}

std::vector<thread_rec *> &threads_locked() {
  static auto *all = new std::vector<thread_rec *>;
  return *all;
}

thread_rec *self() {
  thread_rec *t = t_self;
  if (t != nullptr) return t;
  return create();
}

bool ensure_loop(thread_rec *t) {
  if (t->loop_ok) return true;
  int rc = uv_loop_init(&t->loop);
  if (rc != 0) {
    t->loop_error = -rc;
    errmsg("zvrt: the thread's event loop cannot be made: %s", uv_strerror(rc));
    return false;
  }
  t->loop_ok = true;
  t->loop_error = 0;
  uv_timer_init(&t->loop, &t->heap_timer);
  uv_timer_init(&t->loop, &t->wait_timer);
  uv_timer_init(&t->loop, &t->defer_timer);
  t->heap_timer.data = t;
  t->wait_timer.data = t;
  t->defer_timer.data = t;
  // One pass registers libuv's own watchers, so that the loop's timeout
  // is meaningful before the first iteration a host runs.
  uv_timer_start(
      &t->wait_timer, [](uv_timer_t *) {}, 0, 0);
  uv_run(&t->loop, UV_RUN_NOWAIT);
  return true;
}

thread_rec *self_if_exists() {
  return t_self;
}

}  // namespace zvrt
