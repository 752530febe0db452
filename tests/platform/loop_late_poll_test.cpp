// A bounded wait stays bounded when the thread is late: when more than the
// wait's timeout passes between the start of the wait and the loop's poll
// (a busy machine, an emulator), the wait timer is already due when the
// loop first looks at its timers. The wait must still end at once rather
// than poll with no limit until some descriptor happens to become ready.
//
// This executable stands in for clock_gettime and epoll_wait/epoll_pwait of
// the whole process (the runtime and libuv call them through the C
// library): while "late" is on, every clock reading is 5 ms later than the
// one before, and every poll's timeout is recorded. A poll without a limit
// is recorded and ended by making the watched descriptor ready, so that
// the fault fails the test instead of hanging it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cstdint>

#include "zvrt/zvrt.h"

namespace {

std::atomic<bool> g_late{false};
std::atomic<int64_t> g_skew_ns{0};
std::atomic<int> g_unbounded_polls{0};
std::atomic<int> g_polls{0};

std::atomic<int> g_wake_fd{-1};  // the quiet descriptor's other end

int bounded(int timeout) {
  if (!g_late.load()) return timeout;
  g_polls++;
  if (timeout < 0) {
    // Recorded; the quiet descriptor is made ready so the poll returns.
    g_unbounded_polls++;
    char c = 0;
    if (g_wake_fd.load() < 0 || write(g_wake_fd.load(), &c, 1) != 1) return 0;
  }
  return timeout;
}

// A descriptor the loop watches and that never becomes ready (the end of a
// pipe nobody writes to), as a socket nobody sends to: with it, a poll
// without a limit waits for ever.
class QuietDescriptor {
 public:
  QuietDescriptor() {
    if (pipe(fds_) != 0) return;
    poll_.data = this;
    ok_ = uv_poll_init(static_cast<uv_loop_t *>(zvrt_loop_uv()), &poll_, fds_[0]) == 0 &&
          uv_poll_start(&poll_, UV_READABLE, [](uv_poll_t *p, int, int) {
            char c;
            (void)!read(static_cast<QuietDescriptor *>(p->data)->fds_[0], &c, 1);
          }) == 0;
    g_wake_fd = fds_[1];
  }
  ~QuietDescriptor() {
    g_wake_fd = -1;
    if (ok_) {
      uv_close(reinterpret_cast<uv_handle_t *>(&poll_), nullptr);
      zvrt_loop_wait(0);
    }
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  bool ok() const { return ok_; }

 private:
  int fds_[2] = {-1, -1};
  uv_poll_t poll_{};
  bool ok_ = false;
};

// Turns "late" on for one scope.
struct Late {
  Late() {
    g_unbounded_polls = 0;
    g_polls = 0;
    g_late = true;
  }
  ~Late() { g_late = false; }
};

}  // namespace

// The build hides symbols by default; these must be seen by the libraries.
#define STAND_IN __attribute__((visibility("default")))

extern "C" {

STAND_IN int clock_gettime(clockid_t id, struct timespec *ts) {
  using fn = int (*)(clockid_t, struct timespec *);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  int r = real(id, ts);
  if (r != 0 || (id != CLOCK_MONOTONIC && id != CLOCK_MONOTONIC_COARSE && id != CLOCK_MONOTONIC_RAW)) return r;
  int64_t skew = g_late.load() ? (g_skew_ns += 5000000) : g_skew_ns.load();
  int64_t ns = static_cast<int64_t>(ts->tv_nsec) + skew % 1000000000;
  ts->tv_sec += static_cast<time_t>(skew / 1000000000 + ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

STAND_IN int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
  using fn = int (*)(int, struct epoll_event *, int, int);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "epoll_wait"));
  return real(epfd, events, maxevents, bounded(timeout));
}

STAND_IN int epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *mask) {
  using fn = int (*)(int, struct epoll_event *, int, int, const sigset_t *);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "epoll_pwait"));
  return real(epfd, events, maxevents, bounded(timeout), mask);
}

}  // extern "C"

namespace {

TEST(RtLoopLate, StandInsSeeTheLoopsCalls) {
  ASSERT_EQ(zvrt_loop_ready(), 0);
  Late late;
  uint64_t t0 = zvrt_clock_now_ms();
  EXPECT_EQ(zvrt_loop_wait(1), 0);  // its timer keeps the loop alive: it polls
  EXPECT_GE(zvrt_clock_now_ms() - t0, 5u) << "the clock stand-in is not used";
  EXPECT_GT(g_polls.load(), 0) << "the poll stand-in is not used";
}

TEST(RtLoopLate, WaitPollsWithALimit) {
  ASSERT_EQ(zvrt_loop_ready(), 0);
  QuietDescriptor quiet;
  ASSERT_TRUE(quiet.ok());
  for (int timeout_ms : {1, 2, 30}) {
    Late late;
    EXPECT_EQ(zvrt_loop_wait(timeout_ms), 0);
    EXPECT_EQ(g_unbounded_polls.load(), 0) << "zvrt_loop_wait(" << timeout_ms << ") polled without a limit";
  }
}

TEST(RtLoopLate, RunUntilPollsWithALimit) {
  ASSERT_EQ(zvrt_loop_ready(), 0);
  QuietDescriptor quiet;
  ASSERT_TRUE(quiet.ok());
  Late late;
  EXPECT_EQ(zvrt_loop_run_until([](void *) { return 0; }, nullptr, 50), 0);
  EXPECT_EQ(g_unbounded_polls.load(), 0);
}

}  // namespace
