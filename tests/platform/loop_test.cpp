// The thread's loop: running it, stopping it, embedding it in a host's
// poll() loop, and one loop per thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>
#include <zvrt/zvrt.h>

#include <string>
#include <thread>
#include <vector>

namespace {

csock_sockaddr v4(const char *text, uint16_t port) {
  csock_sockaddr sa{};
  sa.in.sin_family = AF_INET;
  inet_pton(AF_INET, text, &sa.in.sin_addr);
  sa.in.sin_port = htons(port);
  return sa;
}

uint16_t port_of(csock *sk) {
  inaddr a;
  uint16_t port = 0;
  csock_getsockinaddr(sk, &a, &port);
  return port;
}

void send_plain(const csock_sockaddr &to, const std::string &text) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(fd, text.data(), text.size(), 0, &to.sa, sizeof to.in);
  close(fd);
}

TEST(RtLoop, IsALibuvLoopOfThisThread) {
  auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(zvrt_loop_uv(), loop);
  EXPECT_EQ(zvrt_loop_fd(), loop->backend_fd);
  void *other = nullptr;
  std::thread([&] { other = zvrt_loop_uv(); }).join();
  EXPECT_NE(other, loop);
}

TEST(RtLoop, TimeoutFollowsTheEarliestTimer) {
  EXPECT_EQ(zvrt_loop_timeout(), -1);
  ctimer *t = nullptr;
  ASSERT_EQ(ctimer_setup_internal(
                nullptr, &t, 2, 2, 500, 1000, [](ctimer *, void *) {}, nullptr, 0, 0),
            0);
  int timeout = zvrt_loop_timeout();
  EXPECT_GT(timeout, 400);
  EXPECT_LE(timeout, 501);
  // On the manual clock timers fire only through advance.
  zvrt_clock_set_manual(1);
  EXPECT_EQ(zvrt_loop_timeout(), -1);
  zvrt_clock_set_manual(0);
  ctimer_free_internal(&t, 2);
  EXPECT_EQ(zvrt_loop_timeout(), -1);
}

TEST(RtLoop, RunReturnsWhenStoppedFromATimer) {
  struct state {
    ctimer *t = nullptr;
    int fired = 0;
  } st;
  ASSERT_EQ(ctimer_setup_internal(
                nullptr, &st.t, 2, 2, 5, 1000,
                [](ctimer *, void *arg) {
                  ++static_cast<state *>(arg)->fired;
                  zvrt_loop_stop();
                },
                &st, 0, 0),
            0);
  // A second timer far away keeps the loop busy: only the stop ends run.
  ctimer *far = nullptr;
  ASSERT_EQ(ctimer_setup_internal(
                nullptr, &far, 2, 0, 3600, 1, [](ctimer *, void *) {}, nullptr, 0, 0),
            0);
  EXPECT_EQ(zvrt_loop_run(), 0);
  EXPECT_EQ(st.fired, 1);
  ctimer_free_internal(&st.t, 2);
  ctimer_free_internal(&far, 2);
}

TEST(RtLoop, RunOnceReportsWhetherSomethingRan) {
  EXPECT_EQ(zvrt_loop_run_once(), 0);
  csock_sockaddr bind_sa = v4("127.0.0.71", 0);
  int got = 0;
  csock *sk = csock_dgramserver(
      &bind_sa, 2048, 0,
      [](csock *, void *arg, csock_sockaddr *, const uint8_t *, size_t) { ++*static_cast<int *>(arg); }, nullptr,
      nullptr, &got);
  ASSERT_NE(sk, nullptr);
  send_plain(v4("127.0.0.71", port_of(sk)), "x");
  int ran = 0;
  for (int i = 0; i < 500 && ran == 0; ++i) ran = zvrt_loop_wait(10);
  EXPECT_GT(ran, 0);
  EXPECT_EQ(got, 1);
  csock_close(sk, 0);
}

TEST(RtLoop, WaitIsBoundedByItsTimeout) {
  uint64_t t0 = zvrt_clock_now_ms();
  EXPECT_EQ(zvrt_loop_wait(30), 0);
  EXPECT_GE(zvrt_clock_now_ms() - t0, 29u);
}

// Real time passing, the thread busy: at least ms whole milliseconds,
// counted in nanoseconds (a millisecond count of each part would round a
// borrow across a second's end up and stop short).
void spin_ms(long ms) {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  do clock_gettime(CLOCK_MONOTONIC, &b);
  while ((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) < ms * 1000000L);
}

// A callback reads one time, taken when the loop started it, however long
// it runs; a loop run inside it ends that, so the callback reads afresh
// afterwards, and so does code outside any callback.
TEST(RtLoop, ACallbackReadsOneTimeUntilItRunsTheLoop) {
  struct state {
    ctimer *t = nullptr;
    uint64_t first = 0, later = 0, after_loop = 0;
    bool fired = false;
  } st;
  ASSERT_EQ(ctimer_setup_internal(
                nullptr, &st.t, 2, 2, 1, 1000,
                [](ctimer *, void *arg) {
                  auto *s = static_cast<state *>(arg);
                  s->first = zvrt_clock_now_ms();
                  spin_ms(5);
                  s->later = zvrt_clock_now_ms();
                  zvrt_loop_run_once();
                  s->after_loop = zvrt_clock_now_ms();
                  s->fired = true;
                },
                &st, 0, 0),
            0);
  for (int i = 0; i < 500 && !st.fired; ++i) zvrt_loop_wait(10);
  ASSERT_TRUE(st.fired);
  EXPECT_EQ(st.later, st.first);
  EXPECT_GE(st.after_loop, st.first + 5);
  const uint64_t outside = zvrt_clock_now_ms();
  spin_ms(5);
  EXPECT_GE(zvrt_clock_now_ms(), outside + 5);
  ctimer_free_internal(&st.t, 2);
}

// A host with its own poll() loop drives the runtime through the loop's
// descriptor and timeout.
TEST(RtLoop, EmbeddedInAPlainPollLoop) {
  struct state {
    ctimer *t = nullptr;
    bool timer_fired = false;
    std::string datagram;
  } st;
  csock_sockaddr bind_sa = v4("127.0.0.72", 0);
  csock *sk = csock_dgramserver(
      &bind_sa, 2048, 0,
      [](csock *, void *arg, csock_sockaddr *, const uint8_t *buf, size_t len) {
        static_cast<state *>(arg)->datagram.assign(reinterpret_cast<const char *>(buf), len);
      },
      nullptr, nullptr, &st);
  ASSERT_NE(sk, nullptr);
  // Read before the timer is armed: a loaded machine may stop the thread
  // between the two.
  const uint64_t armed = zvrt_clock_now_ms();
  ASSERT_EQ(ctimer_setup_internal(
                nullptr, &st.t, 2, 2, 40, 1000,
                [](ctimer *, void *arg) { static_cast<state *>(arg)->timer_fired = true; }, &st, 0, 0),
            0);
  // New watchers are registered by an iteration (until then the timeout is
  // 0); after it the loop's deadline is the timer's, not a tick: what is
  // left of the 40 ms, give or take the rounding to milliseconds.
  zvrt_loop_run_once();
  const int first = zvrt_loop_timeout();
  const int64_t left = int64_t(armed + 40) - int64_t(zvrt_clock_now_ms());
  EXPECT_GE(first, left - 2);
  EXPECT_LE(first, 41);

  send_plain(v4("127.0.0.72", port_of(sk)), "hello");
  int wakeups = 0;
  uint64_t fired_at = 0;
  while ((!st.timer_fired || st.datagram.empty()) && wakeups < 1000) {
    struct pollfd p = {zvrt_loop_fd(), POLLIN, 0};
    int timeout = zvrt_loop_timeout();
    ASSERT_GE(timeout, -1);
    poll(&p, 1, timeout < 0 ? 1000 : timeout);
    ++wakeups;
    zvrt_loop_run_once();
    if (st.timer_fired && fired_at == 0) fired_at = zvrt_clock_now_ms();
  }
  EXPECT_EQ(st.datagram, "hello");
  EXPECT_TRUE(st.timer_fired);
  EXPECT_GE(fired_at, armed + 40);
  // Two events, a few wake-ups: the host is not spinning.
  EXPECT_LT(wakeups, 20);
  ctimer_free_internal(&st.t, 2);
  csock_close(sk, 0);
}

// Each thread serves its own sockets on its own loop.
TEST(RtLoop, TwoThreadsReceiveOnlyTheirOwnDatagrams) {
  struct result {
    std::vector<std::string> got;
    unsigned long sockets = 0;
  };
  auto worker = [](const char *addr, const char *tag, result *r) {
    std::vector<std::string> *got = &r->got;
    csock_sockaddr bind_sa = v4(addr, 5353);
    csock *sk = csock_dgramserver(
        &bind_sa, 2048, 0,
        [](csock *, void *arg, csock_sockaddr *, const uint8_t *buf, size_t len) {
          static_cast<std::vector<std::string> *>(arg)->emplace_back(reinterpret_cast<const char *>(buf), len);
        },
        nullptr, nullptr, got);
    ASSERT_NE(sk, nullptr);
    r->sockets = zvrt_csock_count();
    csock_sockaddr to = v4(addr, 5353);
    for (int i = 0; i < 5; ++i) send_plain(to, std::string(tag) + std::to_string(i));
    auto enough = [](void *arg) { return static_cast<std::vector<std::string> *>(arg)->size() >= 5 ? 1 : 0; };
    zvrt_loop_run_until(enough, got, 5000);
    // Nothing of the other thread's arrives later either.
    zvrt_loop_wait(50);
    csock_close(sk, 0);
  };
  result a, b;
  std::thread ta(worker, "127.0.0.73", "a", &a);
  std::thread tb(worker, "127.0.0.74", "b", &b);
  ta.join();
  tb.join();
  ASSERT_EQ(a.got.size(), 5u);
  ASSERT_EQ(b.got.size(), 5u);
  for (const auto &g : a.got) EXPECT_EQ(g[0], 'a');
  for (const auto &g : b.got) EXPECT_EQ(g[0], 'b');
  EXPECT_EQ(a.sockets, 1u);
  EXPECT_EQ(b.sockets, 1u);
}

}  // namespace
