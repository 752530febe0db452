// IPC bus on a private dbus-daemon: events between processes and threads,
// subscription changes, handlers that change their channel, and no bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform_svc/privbus.h"
#include "support/zvtest.h"

namespace {

pid_t tid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// A name no other test process uses.
std::string unique(const std::string &base) {
  return base + "-" + std::to_string(getpid());
}

// Events one handler saw.
struct inbox {
  struct event {
    std::string name;
    std::vector<unsigned char> payload;
    pid_t thread;
    zelipc *ipc;
  };
  std::vector<event> got;
  // What the handler does after recording.
  bool unregister_self = false;
  bool destroy_channel = false;
};

void collect(zelipc *ipc, const char *name, const void *payload, size_t len, void *data) {
  auto *in = static_cast<inbox *>(data);
  const auto *p = static_cast<const unsigned char *>(payload);
  in->got.push_back({name, std::vector<unsigned char>(p, p + len), tid(), ipc});
  if (in->unregister_self) zelipc_event_unregister_notifier(ipc, name);
  if (in->destroy_channel) zelipc_destroy(ipc);
}

struct wait_for {
  const inbox *in;
  size_t n;
};
int has_n(void *arg) {
  auto *w = static_cast<wait_for *>(arg);
  return w->in->got.size() >= w->n;
}
bool receive(const inbox &in, size_t n, int ms = 3000) {
  wait_for w{&in, n};
  return zvrt_loop_run_until(has_n, &w, ms) != 0;
}
int never(void *) {
  return 0;
}
void run_for(int ms) {
  zvrt_loop_run_until(never, nullptr, ms);
}

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<unsigned char>(i * 7 + 3);
  return p;
}

// A child running svc_peer with its standard output on a pipe.
struct peer {
  pid_t pid = -1;
  int out = -1;

  explicit peer(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(SVC_PEER));
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(SVC_PEER, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  ~peer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  std::string line(int ms = 5000) {
    std::string s;
    char c;
    while (true) {
      pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0 || read(out, &c, 1) != 1 || c == '\n') break;
      s += c;
    }
    return s;
  }
  // Runs the loop until the child ended; its exit status, or -1.
  int finish(int ms = 5000) {
    struct arg_t {
      pid_t pid;
      int status;
      bool done;
    } a{pid, 0, false};
    zvrt_loop_run_until(
        [](void *v) {
          auto *x = static_cast<arg_t *>(v);
          x->done = waitpid(x->pid, &x->status, WNOHANG) == x->pid;
          return x->done ? 1 : 0;
        },
        &a, ms);
    if (!a.done) return -1;
    pid = -1;
    return WIFEXITED(a.status) ? WEXITSTATUS(a.status) : -1;
  }
};

class IpcBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << "no dbus-daemon";
    ipc_ = zelipc_create(("svc_test-pcp-" + std::to_string(tid())).c_str());
    ASSERT_NE(ipc_, nullptr);
  }
  void TearDown() override {
    if (ipc_ != nullptr) zelipc_destroy(ipc_);
  }

  zvtest::PrivateBus bus_;
  zelipc *ipc_ = nullptr;
};

TEST_F(IpcBus, TwoProcessesExchangeAnEvent) {
  std::string ping = unique("svc_ping"), pong = unique("svc_pong");
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, pong.c_str(), collect, &in), 0);
  peer echo({"ipc-echo", ping, pong});
  ASSERT_EQ(echo.line(), "ready");
  auto payload = pattern(300);
  ASSERT_EQ(zelipc_event_send(ipc_, ping.c_str(), payload.data(), payload.size()), 0);
  ASSERT_TRUE(receive(in, 1));
  EXPECT_EQ(in.got[0].name, pong);
  EXPECT_EQ(in.got[0].payload, std::vector<unsigned char>(payload.rbegin(), payload.rend()));
  EXPECT_EQ(echo.finish(), 0);
}

TEST_F(IpcBus, OwnEventsArriveToo) {
  std::string ev = unique("svc_self");
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  ASSERT_EQ(zelipc_event_send(ipc_, ev.c_str(), "", 0), 0);
  ASSERT_TRUE(receive(in, 1));
  EXPECT_TRUE(in.got[0].payload.empty());
  EXPECT_EQ(in.got[0].ipc, ipc_);
  run_for(50);
  EXPECT_EQ(in.got.size(), 1u);
}

TEST_F(IpcBus, OnlySubscribedEventsArrive) {
  std::string wanted = unique("svc_\"a,b\""), other = unique("svc_\"a");  // quotes and a comma in the rule
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, wanted.c_str(), collect, &in), 0);
  ASSERT_EQ(zelipc_event_send(ipc_, other.c_str(), "x", 1), 0);
  ASSERT_EQ(zelipc_event_send(ipc_, wanted.c_str(), "y", 1), 0);
  ASSERT_TRUE(receive(in, 1));
  run_for(50);
  ASSERT_EQ(in.got.size(), 1u);
  EXPECT_EQ(in.got[0].name, wanted);
}

// Each subscribed thread has its own channel and gets the event once, on
// its own loop; a thread that did not subscribe gets nothing.
TEST_F(IpcBus, EveryThreadGetsTheEventOnceOnItsOwnLoop) {
  std::string ev = unique("svc_fan");
  inbox mine;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &mine), 0);

  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  struct result {
    pid_t thread = 0;
    size_t count = 0;
    pid_t seen_on = 0;
    bool ok = false;
  } sub, bystander;
  auto run_thread = [&](result *r, bool subscribe) {
    r->thread = tid();
    zelipc *ipc = zelipc_create(("svc_test-pcp-" + std::to_string(tid())).c_str());
    inbox in;
    r->ok = ipc != nullptr && (!subscribe || zelipc_event_register_notifier(ipc, ev.c_str(), collect, &in) == 0);
    ready++;
    while (!stop) zvrt_loop_wait(20);
    r->count = in.got.size();
    if (!in.got.empty()) r->seen_on = in.got[0].thread;
    zelipc_destroy(ipc);
  };
  std::thread t1(run_thread, &sub, true);
  std::thread t2(run_thread, &bystander, false);
  while (ready < 2) std::this_thread::yield();

  peer sender({"ipc-send", ev, "300"});
  EXPECT_EQ(sender.finish(), 0);
  ASSERT_TRUE(receive(mine, 1));
  run_for(100);
  stop = true;
  t1.join();
  t2.join();

  ASSERT_TRUE(sub.ok && bystander.ok);
  EXPECT_EQ(mine.got.size(), 1u);
  EXPECT_EQ(mine.got[0].thread, tid());
  EXPECT_EQ(mine.got[0].payload, pattern(300));
  EXPECT_EQ(sub.count, 1u);
  EXPECT_EQ(sub.seen_on, sub.thread);
  EXPECT_EQ(bystander.count, 0u);
}

TEST_F(IpcBus, UnregisterStopsDelivery) {
  std::string ev = unique("svc_gone"), mark = unique("svc_mark");
  inbox in, marks;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, mark.c_str(), collect, &marks), 0);
  ASSERT_EQ(zelipc_event_send(ipc_, ev.c_str(), "1", 1), 0);
  ASSERT_TRUE(receive(in, 1));
  // Sent while still subscribed, unsubscribed before it is read.
  ASSERT_EQ(zelipc_event_send(ipc_, ev.c_str(), "2", 1), 0);
  EXPECT_EQ(zelipc_event_unregister_notifier(ipc_, ev.c_str()), 0);
  ASSERT_EQ(zelipc_event_send(ipc_, ev.c_str(), "3", 1), 0);
  ASSERT_EQ(zelipc_event_send(ipc_, mark.c_str(), "", 0), 0);
  ASSERT_TRUE(receive(marks, 1));  // events of one sender keep their order
  EXPECT_EQ(in.got.size(), 1u);
  EXPECT_EQ(zelipc_event_unregister_notifier(ipc_, ev.c_str()), -1) << "nothing left to remove";
  EXPECT_EQ(zelipc_state_unregister_notifier(ipc_, "anything"), -1);
}

TEST_F(IpcBus, RegisteringAgainReplacesTheNotifier) {
  std::string ev = unique("svc_again");
  inbox first, second;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &first), 0);
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &second), 0);
  ASSERT_EQ(zelipc_event_send(ipc_, ev.c_str(), "", 0), 0);
  ASSERT_TRUE(receive(second, 1));
  run_for(50);
  EXPECT_TRUE(first.got.empty());
  EXPECT_EQ(second.got.size(), 1u);
}

struct wrapped_call {
  zelipc_cbpair pair;
  size_t len = 0;
  int calls = 0;
};
wrapped_call g_wrapped;
void wrapper(zelipc *, const char *, const void *, size_t len, void *data) {
  g_wrapped.pair = *static_cast<zelipc_cbpair *>(data);
  g_wrapped.len = len;
  g_wrapped.calls++;
}
void some_callback() {}

TEST_F(IpcBus, WrapperGetsTheCallbackPair) {
  std::string ev = unique("svc_wrap");
  int token = 0;
  g_wrapped = {};
  ASSERT_EQ(zelipc_event_register_notifier_with_wrapper(ipc_, ev.c_str(), wrapper, some_callback, &token), 0);
  auto payload = pattern(40);
  ASSERT_EQ(zelipc_event_send(ipc_, ev.c_str(), payload.data(), payload.size()), 0);
  ASSERT_TRUE(zvrt_loop_run_until([](void *) { return g_wrapped.calls; }, nullptr, 3000));
  EXPECT_EQ(g_wrapped.pair.callback, &some_callback);
  EXPECT_EQ(g_wrapped.pair.data, &token);
  EXPECT_EQ(g_wrapped.len, 40u);
}

TEST_F(IpcBus, HandlerMayUnregisterItself) {
  std::string ev = unique("svc_once"), mark = unique("svc_mark");
  inbox in, marks;
  in.unregister_self = true;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, mark.c_str(), collect, &marks), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(zelipc_event_send(ipc_, ev.c_str(), "", 0), 0);
  ASSERT_EQ(zelipc_event_send(ipc_, mark.c_str(), "", 0), 0);
  ASSERT_TRUE(receive(marks, 1));
  EXPECT_EQ(in.got.size(), 1u);
}

TEST_F(IpcBus, HandlerMayDestroyItsChannel) {
  std::string ev = unique("svc_last");
  zelipc *own = zelipc_create("svc_test-own");
  ASSERT_NE(own, nullptr);
  inbox in;
  in.destroy_channel = true;
  ASSERT_EQ(zelipc_event_register_notifier(own, ev.c_str(), collect, &in), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(zelipc_event_send(own, ev.c_str(), "", 0), 0);
  ASSERT_TRUE(receive(in, 1));
  run_for(50);
  EXPECT_EQ(in.got.size(), 1u) << "no handler runs after the destroy";
}

TEST_F(IpcBus, NamesThatCannotBeMatchedAreRefused) {
  zvtest::LogCapture log;
  // Posts under good names first: the names the outbox keeps do not make
  // a bad name pass, however alike.
  ASSERT_EQ(zelipc_event_post(ipc_, "svc_names", 1, 0, "a", 1), 0);
  ASSERT_EQ(zelipc_event_post_made(ipc_, "svc_names_made", 2, [](uintptr_t, void *, size_t) { return 0; }), 0);
  for (const char *name : {"", "it's", "back\\slash", "tab\there", "svc_names'", "svc_names\\", "svc_names_made\t"}) {
    EXPECT_EQ(zelipc_event_register_notifier(ipc_, name, collect, nullptr), -1) << name;
    EXPECT_EQ(zelipc_event_send(ipc_, name, "", 0), -1) << name;
    EXPECT_EQ(zelipc_event_post(ipc_, name, 3, 0, "b", 1), -1) << name;
    EXPECT_EQ(zelipc_event_post_made(ipc_, name, 4, [](uintptr_t, void *, size_t) { return 0; }), -1) << name;
  }
  EXPECT_EQ(zelipc_event_post(ipc_, nullptr, 3, 0, "b", 1), -1);
  EXPECT_EQ(zelipc_event_post(ipc_, std::string(256, 'x').c_str(), 3, 0, "b", 1), -1);
  run_for(50);
  EXPECT_EQ(zelipc_event_register_notifier(ipc_, std::string(256, 'x').c_str(), collect, nullptr), -1);
  EXPECT_EQ(zelipc_event_register_notifier(ipc_, "svc_no_handler", nullptr, nullptr), -1);
  EXPECT_TRUE(log.contains("bad event name"));
}

// A thread that ends with its channel open: the runtime closes it (the
// sanitizer build reports anything left behind).
TEST_F(IpcBus, ThreadEndClosesItsChannel) {
  std::string ev = unique("svc_end");
  bool ok = false;
  std::thread([&] {
    zelipc *ipc = zelipc_create("svc_test-ending");
    ok = ipc != nullptr && zelipc_event_register_notifier(ipc, ev.c_str(), collect, nullptr) == 0;
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(zelipc_event_send(ipc_, ev.c_str(), "", 0), 0);
  run_for(50);
}

TEST_F(IpcBus, ChannelOfAnotherThreadIsRefused) {
  zvtest::LogCapture log;
  int rc = 0;
  std::thread([&] { rc = zelipc_event_send(ipc_, "svc_x", "", 0); }).join();
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.contains("channel of another thread"));
}

TEST_F(IpcBus, LostBusIsLoggedAndSendsFail) {
  zvtest::LogCapture log;
  bus_.stop();
  for (int i = 0; i < 60 && !log.contains("bus connection lost"); i++) zvrt_loop_wait(50);
  EXPECT_TRUE(log.contains("zelipc: svc_test-pcp-"));
  EXPECT_EQ(zelipc_event_send(ipc_, "svc_x", "", 0), -1);
  EXPECT_EQ(zelipc_event_register_notifier(ipc_, "svc_x", collect, nullptr), -1);
}

// The installed policy: root sends, every user receives, other users
// cannot send.
// ---- posted events ----

std::string text_of(const inbox::event &e) {
  return std::string(e.payload.begin(), e.payload.end());
}
std::vector<std::string> texts(const inbox &in) {
  std::vector<std::string> out;
  for (const auto &e : in.got) out.push_back(text_of(e));
  return out;
}
int post(zelipc *ipc, const std::string &ev, uintptr_t key, const std::string &text, unsigned flags = 0) {
  return zelipc_event_post(ipc, ev.c_str(), key, flags, text.data(), text.size());
}

// Within one loop turn a keyed event replaces the one of its key still
// waiting, in its place; an equal one is not queued twice; kept ones and
// unkeyed ones stay; a plain send goes behind what waits.
TEST_F(IpcBus, PostedEventsOfOneTurnCoalesceByKey) {
  std::string ev = unique("svc_post"), other = unique("svc_post_other");
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, other.c_str(), collect, &in), 0);
  ASSERT_EQ(post(ipc_, ev, 1, "a1"), 0);
  ASSERT_EQ(post(ipc_, ev, 2, "b1"), 0);
  ASSERT_EQ(post(ipc_, ev, 1, "a2-longer-than-before"), 0);  // replaces a1 in its place
  ASSERT_EQ(post(ipc_, ev, 2, "b1"), 0);                     // equal: not queued again
  ASSERT_EQ(post(ipc_, ev, 3, "c-kept", ZELIPC_POST_KEEP), 0);
  ASSERT_EQ(post(ipc_, ev, 3, "c2"), 0);  // the kept one stays; c2 queues behind it
  ASSERT_EQ(post(ipc_, ev, 3, "c3"), 0);  // replaces c2
  ASSERT_EQ(post(ipc_, ev, 0, "u"), 0);
  ASSERT_EQ(post(ipc_, ev, 0, "u"), 0);     // unkeyed: both
  ASSERT_EQ(post(ipc_, other, 1, "o"), 0);  // another event under key 1: its own
  ASSERT_EQ(zelipc_event_send(ipc_, ev.c_str(), "sent", 4), 0);
  ASSERT_TRUE(receive(in, 8));
  run_for(50);
  EXPECT_EQ(texts(in),
            (std::vector<std::string>{"a2-longer-than-before", "b1", "c-kept", "c3", "u", "u", "o", "sent"}));
  EXPECT_EQ(in.got[6].name, other);
  zelipc_post_stats st{};
  ASSERT_EQ(zelipc_get_post_stats(ipc_, &st), 0);
  EXPECT_EQ(st.posted, 11u);
  EXPECT_EQ(st.superseded, 2u);
  EXPECT_EQ(st.repeated, 1u);
  EXPECT_EQ(st.held_back, 0u);
  EXPECT_EQ(st.sent, 8u);
  EXPECT_EQ(st.waiting, 0u);
}

// The data of the keys of made events, and how often a maker ran.
std::map<uintptr_t, std::string> g_key_data;
int g_makes = 0;
// Makes the key's data, or nothing for a key holding "none".
int make_from_key(uintptr_t key, void *buf, size_t size) {
  g_makes++;
  auto it = g_key_data.find(key);
  if (it == g_key_data.end() || it->second == "none" || it->second.size() > size) return -1;
  std::memcpy(buf, it->second.data(), it->second.size());
  return static_cast<int>(it->second.size());
}

// An event made when it leaves is made once, from what its key holds then,
// in the place of its first post; a plain or kept event of the key
// supersedes it; settling makes it at once from the data as it is then;
// a maker that gives nothing sends nothing.
TEST_F(IpcBus, MadeEventsAreMadeOnceWhenTheyLeave) {
  std::string ev = unique("svc_made");
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  g_key_data = {{1, "a1"}, {2, "b1"}, {3, "c1"}, {4, "none"}, {5, "e1"}, {6, "f1"}};
  g_makes = 0;
  ASSERT_EQ(zelipc_event_post_made(ipc_, ev.c_str(), 1, make_from_key), 0);
  ASSERT_EQ(post(ipc_, ev, 9, "x"), 0);
  ASSERT_EQ(zelipc_event_post_made(ipc_, ev.c_str(), 2, make_from_key), 0);
  ASSERT_EQ(zelipc_event_post_made(ipc_, ev.c_str(), 1, make_from_key), 0);  // keeps its place
  g_key_data[1] = "a2";
  ASSERT_EQ(zelipc_event_post_made(ipc_, ev.c_str(), 3, make_from_key), 0);
  ASSERT_EQ(post(ipc_, ev, 3, "c-plain"), 0);
  ASSERT_EQ(zelipc_event_post_made(ipc_, ev.c_str(), 4, make_from_key), 0);
  ASSERT_EQ(zelipc_event_post_made(ipc_, ev.c_str(), 5, make_from_key), 0);
  zelipc_event_settle(5);
  g_key_data[5] = "e2";
  zelipc_event_settle(2);  // a made event in its place, unchanged
  zelipc_event_settle(9);  // a plain one: nothing to do
  ASSERT_EQ(zelipc_event_post_made(ipc_, ev.c_str(), 6, make_from_key), 0);
  ASSERT_EQ(post(ipc_, ev, 6, "f-kept", ZELIPC_POST_KEEP), 0);
  EXPECT_EQ(zelipc_event_post_made(ipc_, ev.c_str(), 0, make_from_key), -1);  // key 0 is refused
  ASSERT_TRUE(receive(in, 6));
  run_for(50);
  EXPECT_EQ(texts(in), (std::vector<std::string>{"a2", "x", "b1", "c-plain", "e1", "f-kept"}));
  EXPECT_EQ(g_makes, 4);  // keys 1 and 4 when they left, 5 and 2 when settled
  zelipc_post_stats st{};
  ASSERT_EQ(zelipc_get_post_stats(ipc_, &st), 0);
  EXPECT_EQ(st.posted, 10u);
  EXPECT_EQ(st.sent, 6u);
  EXPECT_EQ(st.superseded, 3u);
  EXPECT_EQ(st.unsent, 1u);
  EXPECT_EQ(st.waiting, 0u);
}

// Events posted in one turn reach another process too, in order.
TEST_F(IpcBus, PostedEventsReachAnotherProcessInOrder) {
  std::string ev = unique("svc_post_peer");
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  peer sender({"ipc-post", ev, "3000"});
  EXPECT_EQ(sender.finish(), 0);
  ASSERT_TRUE(receive(in, 3000, 10000)) << in.got.size();
  for (size_t i = 0; i < in.got.size(); i++) ASSERT_EQ(text_of(in.got[i]), std::to_string(i));
}

// While the bus takes nothing, posted events wait in the channel instead
// of piling up in the connection: a newer event of a key replaces the
// waiting one, the stretch is logged once when the channel has caught up,
// and every key's latest event arrives.
TEST_F(IpcBus, SlowBusHoldsEventsBackAndKeepsTheLatestOfEachKey) {
  std::string ev = unique("svc_post_slow");
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  zvtest::LogCapture log;
  ASSERT_EQ(kill(bus_.pid(), SIGSTOP), 0);
  // More than the connection's socket buffer (sd-bus asks for 8 MiB) holds.
  const std::string big(50000, 'x');
  constexpr int kKeys = 400;
  for (int round = 0; round < 3; round++) {
    for (int k = 1; k <= kKeys; k++) ASSERT_EQ(post(ipc_, ev, uintptr_t(k), std::to_string(round) + big), 0);
    run_for(20);
  }
  zelipc_post_stats st{};
  ASSERT_EQ(zelipc_get_post_stats(ipc_, &st), 0);
  EXPECT_GT(st.waiting, 0u);
  EXPECT_LE(st.waiting, size_t(kKeys));
  EXPECT_GT(st.held_back, 0u);
  ASSERT_EQ(kill(bus_.pid(), SIGCONT), 0);
  ASSERT_TRUE(zvrt_loop_run_until(
      [](void *arg) {
        zelipc_post_stats s{};
        zelipc_get_post_stats(static_cast<zelipc *>(arg), &s);
        return s.waiting == 0 ? 1 : 0;
      },
      ipc_, 60000));  // bounds for a fault only: tens of MB pass the bus, emulated targets are slow
  // Every event sent arrives (tens of MB: a loaded machine takes seconds),
  // none more; every key's last event is among them, after its earlier ones.
  ASSERT_EQ(zelipc_get_post_stats(ipc_, &st), 0);
  ASSERT_TRUE(receive(in, st.sent, 60000)) << in.got.size() << " of " << st.sent;
  run_for(200);
  EXPECT_EQ(in.got.size(), st.sent);
  EXPECT_EQ(st.posted, st.sent + st.superseded + st.repeated);
  size_t finals = 0;
  for (const auto &e : in.got) finals += text_of(e)[0] == '2';
  EXPECT_EQ(finals, size_t(kKeys));
  EXPECT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("the bus took events more slowly than they came")) << testing::PrintToString(log.lines());
}

// What keeps the thread's loop from waiting: an idle handle, input
// waiting on a descriptor of the loop (a pipe holding a byte nobody
// reads), or a timer due within a millisecond (as a socket that gathers
// its input for a moment arms).
enum class busy_by { idle, input, timer };
struct busy_loop {
  busy_by by;
  uv_idle_t idle{};
  uv_poll_t watch{};
  uv_timer_t timer{};
  int fds[2] = {-1, -1};

  explicit busy_loop(busy_by what) : by(what) {
    auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
    switch (by) {
      case busy_by::idle:
        uv_idle_init(loop, &idle);
        uv_idle_start(&idle, [](uv_idle_t *) {});
        break;
      case busy_by::input:
        if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1) return;
        uv_poll_init(loop, &watch, fds[0]);
        uv_poll_start(&watch, UV_READABLE, [](uv_poll_t *, int, int) {});
        break;
      case busy_by::timer:
        uv_timer_init(loop, &timer);
        uv_timer_start(
            &timer, [](uv_timer_t *) {}, 1, 1);
        break;
    }
  }
  void stop() {
    switch (by) {
      case busy_by::idle:
        uv_idle_stop(&idle);
        uv_close(reinterpret_cast<uv_handle_t *>(&idle), nullptr);
        break;
      case busy_by::input:
        uv_poll_stop(&watch);
        uv_close(reinterpret_cast<uv_handle_t *>(&watch), nullptr);
        break;
      case busy_by::timer:
        uv_timer_stop(&timer);
        uv_close(reinterpret_cast<uv_handle_t *>(&timer), nullptr);
        break;
    }
    zvrt_loop_run_once();  // finishes the close
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
};

zelipc_post_stats stats_of(zelipc *ipc) {
  zelipc_post_stats st{};
  zelipc_get_post_stats(ipc, &st);
  return st;
}
int none_waiting(void *ipc) {
  return stats_of(static_cast<zelipc *>(ipc)).waiting == 0 ? 1 : 0;
}

// While the loop has more work at once, posted events wait for later turns
// (fewer, larger bus messages): until a turn finds nothing more to do, 20
// ms of the thread's clock after the first turn that held them, or until
// 1024 wait and 2 ms have passed since the last batch left. A turn with
// nothing more to do still holds them until 5 ms have passed since the
// last batch left, and a timer sends them then. A
// newer event of a key replaces a held one in its place without counting
// as held back by the bus; nothing is lost or reordered.
TEST_F(IpcBus, BusyLoopHoldsPostedEventsForLaterTurns) {
  for (bool input : {false, true}) {
    SCOPED_TRACE(input ? "input waiting" : "idle handle");
    std::string ev = unique(input ? "svc_hold_input" : "svc_hold_idle");
    inbox in;
    ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
    zvtest::LogCapture log;
    run_for(50);  // what the bus had for us is read
    zvrt_clock_set_manual(1);
    zelipc_post_stats before = stats_of(ipc_);
    busy_loop busy(input ? busy_by::input : busy_by::idle);
    ASSERT_EQ(post(ipc_, ev, 1, "a1"), 0);
    ASSERT_EQ(post(ipc_, ev, 2, "b"), 0);
    ASSERT_EQ(post(ipc_, ev, 3, "c"), 0);
    for (int turn = 0; turn < 3; turn++) zvrt_loop_run_once();
    ASSERT_EQ(post(ipc_, ev, 1, "a2"), 0);  // replaces a1 in its place
    zvrt_clock_advance(19);
    zvrt_loop_run_once();
    EXPECT_EQ(stats_of(ipc_).sent, before.sent);
    EXPECT_EQ(stats_of(ipc_).waiting, 3u);
    zvrt_clock_advance(1);
    zvrt_loop_run_once();
    EXPECT_EQ(stats_of(ipc_).sent, before.sent + 3);
    EXPECT_EQ(stats_of(ipc_).waiting, 0u);
    // They come back to us through the bus: read them now, or a loaded
    // daemon's late delivery is input waiting when the timer below asks
    // whether the loop is busy.
    ASSERT_TRUE(receive(in, 3, 10000)) << in.got.size();
    // A new stretch: held while busy, and by a turn that is not until 5 ms
    // after the last batch.
    ASSERT_EQ(post(ipc_, ev, 4, "d"), 0);
    zvrt_loop_run_once();
    EXPECT_EQ(stats_of(ipc_).waiting, 1u);
    busy.stop();
    zvrt_loop_run_once();
    zvrt_clock_advance(4);
    zvrt_loop_run_once();
    EXPECT_EQ(stats_of(ipc_).waiting, 1u);
    zvrt_clock_advance(1);
    EXPECT_EQ(stats_of(ipc_).waiting, 0u);  // the timer sent it
    // However busy the loop, 1024 waiting events leave once the spacing
    // is over.
    zvrt_clock_advance(5);
    busy_loop again(input ? busy_by::input : busy_by::idle);
    for (int k = 0; k < 1023; k++) ASSERT_EQ(post(ipc_, ev, uintptr_t(100 + k), std::to_string(k)), 0);
    zvrt_loop_run_once();
    EXPECT_EQ(stats_of(ipc_).waiting, 1023u);
    ASSERT_EQ(post(ipc_, ev, 1123, "1023"), 0);
    zvrt_loop_run_once();
    EXPECT_EQ(stats_of(ipc_).waiting, 0u);
    again.stop();
    zvrt_clock_set_manual(0);
    ASSERT_TRUE(receive(in, 1028, 10000)) << in.got.size();
    run_for(50);
    std::vector<std::string> want = {"a2", "b", "c", "d"};
    for (int k = 0; k < 1024; k++) want.push_back(std::to_string(k));
    EXPECT_EQ(texts(in), want);
    zelipc_post_stats st = stats_of(ipc_);
    EXPECT_EQ(st.superseded - before.superseded, 1u);
    EXPECT_EQ(st.held_back, before.held_back);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    ASSERT_EQ(zelipc_event_unregister_notifier(ipc_, ev.c_str()), 0);
  }
}

// A backlog of several batches (posted while the loop did not run) leaves
// one batch per 2 ms while the loop has more work (input waiting,
// or a timer due within a millisecond), so that the loop's input is read
// in between; a turn with nothing more to do sends what waits at once.
// The events arrive complete and in order.
TEST_F(IpcBus, BacklogLeavesOneBatchPerSpacingOfABusyLoop) {
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "input waiting" : "a timer due within 1 ms");
    std::string ev = unique(input ? "svc_backlog_input" : "svc_backlog_timer");
    inbox in;
    ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
    run_for(50);  // what the bus had for us is read
    zvrt_clock_set_manual(1);
    const zelipc_post_stats before = stats_of(ipc_);
    auto sent = [&] { return stats_of(ipc_).sent - before.sent; };
    busy_loop busy(input ? busy_by::input : busy_by::timer);
    constexpr int kEvents = 3 * 1024 + 300;
    for (int k = 0; k < kEvents; k++) ASSERT_EQ(post(ipc_, ev, uintptr_t(1 + k), std::to_string(k)), 0);
    // Bus input read in a turn (our own events coming back) may send one
    // more batch before the turns hold again.
    for (int turn = 0; turn < 5; turn++) zvrt_loop_run_once();
    const uint64_t first = sent();
    EXPECT_GE(first, 1024u);
    EXPECT_LE(first, 2048u);
    EXPECT_EQ(first % 1024, 0u);
    zvrt_clock_advance(1);
    for (int turn = 0; turn < 3; turn++) zvrt_loop_run_once();
    EXPECT_EQ(sent(), first);
    zvrt_clock_advance(1);  // 2 ms after the last batch: one more
    zvrt_loop_run_once();
    EXPECT_GE(sent(), first + 1024);
    EXPECT_LT(sent(), uint64_t(kEvents));
    busy.stop();
    // The rest leave on the thread's own clock (our own events coming back
    // keep the loop busy for a while).
    zvrt_clock_set_manual(0);
    ASSERT_TRUE(zvrt_loop_run_until(none_waiting, ipc_, 10000));  // bounds a fault only
    EXPECT_EQ(sent(), uint64_t(kEvents));
    ASSERT_TRUE(receive(in, kEvents, 10000)) << in.got.size();
    run_for(50);
    ASSERT_EQ(in.got.size(), size_t(kEvents));
    for (int k = 0; k < kEvents; k++) ASSERT_EQ(text_of(in.got[k]), std::to_string(k));
    ASSERT_EQ(zelipc_event_unregister_notifier(ipc_, ev.c_str()), 0);
  }
}

// After a turn that posted under many keys has left, the keys of the next
// events still coalesce and none is lost.
TEST_F(IpcBus, KeysCoalesceAfterALargeTurn) {
  std::string ev = unique("svc_post_large");
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  constexpr int kKeys = 5000;
  for (int k = 1; k <= kKeys; k++) ASSERT_EQ(post(ipc_, ev, uintptr_t(k), "x"), 0);
  ASSERT_TRUE(zvrt_loop_run_until(none_waiting, ipc_, 10000));  // bounds a fault only
  for (int k = 1; k <= 300; k++) ASSERT_EQ(post(ipc_, ev, uintptr_t(k), "y" + std::to_string(k)), 0);
  for (int k = 1; k <= 300; k += 2) ASSERT_EQ(post(ipc_, ev, uintptr_t(k), "z" + std::to_string(k)), 0);
  ASSERT_TRUE(receive(in, kKeys + 300, 10000)) << in.got.size();
  run_for(50);
  ASSERT_EQ(in.got.size(), size_t(kKeys + 300));
  for (int k = 1; k <= 300; k++) EXPECT_EQ(text_of(in.got[kKeys + k - 1]), (k % 2 ? "z" : "y") + std::to_string(k));
  EXPECT_EQ(stats_of(ipc_).superseded, 150u);
}

// A bus that takes nothing does not hold the channel's close for long:
// what could not be sent is counted and logged.
TEST_F(IpcBus, CloseGivesUpOnABusThatTakesNothing) {
  std::string ev = unique("svc_post_close");
  zvtest::LogCapture log;
  ASSERT_EQ(kill(bus_.pid(), SIGSTOP), 0);
  const std::string big(50000, 'y');
  for (int k = 1; k <= 400; k++) ASSERT_EQ(post(ipc_, ev, uintptr_t(k), big), 0);
  zelipc_destroy(ipc_);
  ipc_ = nullptr;
  kill(bus_.pid(), SIGCONT);
  EXPECT_TRUE(log.contains("events not sent at close")) << testing::PrintToString(log.lines());
}

// A process that returns from main without closing its channel still
// delivers what it posted.
TEST_F(IpcBus, PostedEventsLeaveAtProcessExit) {
  std::string ev = unique("svc_post_exit");
  inbox in;
  ASSERT_EQ(zelipc_event_register_notifier(ipc_, ev.c_str(), collect, &in), 0);
  peer sender({"ipc-post", ev, "5"});
  EXPECT_EQ(sender.finish(), 0);
  ASSERT_TRUE(receive(in, 5));
  EXPECT_EQ(texts(in), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(IpcPolicy, OnlyRootSendsEveryoneReceives) {
  if (getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  zvtest::PrivateBus bus(std::string(SVC_TEST_DIR) + "/policy-bus.conf");
  ASSERT_TRUE(bus.ok());
  zelipc *ipc = zelipc_create("svc_test-policy");
  ASSERT_NE(ipc, nullptr);
  std::string ev = unique("svc_policy"), fake = unique("svc_fake"), mark = unique("svc_mark");
  inbox fakes, marks;
  ASSERT_EQ(zelipc_event_register_notifier(ipc, fake.c_str(), collect, &fakes), 0);
  ASSERT_EQ(zelipc_event_register_notifier(ipc, mark.c_str(), collect, &marks), 0);

  peer listener({"as-nobody", "ipc-recv", ev});
  ASSERT_EQ(listener.line(), "ready");
  auto payload = pattern(40);
  ASSERT_EQ(zelipc_event_send(ipc, ev.c_str(), payload.data(), payload.size()), 0);
  run_for(50);
  EXPECT_EQ(listener.line(), "got 40");
  EXPECT_EQ(listener.finish(), 0);

  peer sender({"as-nobody", "ipc-send", fake, "10"});
  sender.finish();
  ASSERT_EQ(zelipc_event_send(ipc, mark.c_str(), "", 0), 0);
  ASSERT_TRUE(receive(marks, 1));
  run_for(100);
  EXPECT_TRUE(fakes.got.empty()) << "a user other than root sent an event";
  zelipc_destroy(ipc);
}

TEST(IpcNoBus, CreateGivesNoneAndLogsOnce) {
  std::string addr = "unix:path=/tmp/zvtest-no-bus-" + std::to_string(getpid());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1);
  zvtest::LogCapture log;
  EXPECT_EQ(zelipc_create("svc_test-pcp-1"), nullptr);
  EXPECT_EQ(zelipc_create("svc_test-pcp-2"), nullptr);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("zelipc_create(svc_test-pcp-1): no bus at " + addr + ": ", 0), 0u) << lines[0];
  // Calls without a channel fail without effect.
  EXPECT_EQ(zelipc_event_register_notifier(nullptr, "svc_x", collect, nullptr), -1);
  EXPECT_EQ(zelipc_event_register_notifier_with_wrapper(nullptr, "svc_x", collect, nullptr, nullptr), -1);
  EXPECT_EQ(zelipc_event_unregister_notifier(nullptr, "svc_x"), -1);
  EXPECT_EQ(zelipc_state_unregister_notifier(nullptr, "svc_x"), -1);
  EXPECT_EQ(zelipc_event_send(nullptr, "svc_x", "", 0), -1);
  zelipc_destroy(nullptr);
  EXPECT_EQ(log.lines().size(), 1u);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
