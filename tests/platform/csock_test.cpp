// Sockets over loopback: datagrams both ways with sender addresses, the
// send queue's buffer ownership, ICMP errors, close semantics, the
// listening-socket services and stream connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/zvtest.h"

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
  EXPECT_EQ(csock_getsockinaddr(sk, &a, &port), 0);
  return port;
}

// What the callbacks of a socket saw.
struct seen {
  std::vector<std::string> datagrams;
  std::vector<std::string> from;
  std::vector<std::string> freed;  // payloads handed back
  std::vector<std::string> events;
  int errors = 0;
  int last_error = 0;
  int close_reason = -1;
};

void on_recv(csock *, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len) {
  auto *s = static_cast<seen *>(arg);
  s->datagrams.emplace_back(reinterpret_cast<const char *>(buf), len);
  s->from.emplace_back(csock_sockaddr2str(from));
}

void on_free(csock *, void *arg, const csock_sockaddr *, void *buf, size_t len) {
  auto *s = static_cast<seen *>(arg);
  s->freed.emplace_back(static_cast<const char *>(buf), len);
  zv_free(buf);
}

void on_close(csock *sk, void *arg) {
  auto *s = static_cast<seen *>(arg);
  s->close_reason = csock_get_reason(sk);
  s->events.push_back("close");
}

void on_error(csock *sk, void *arg) {
  auto *s = static_cast<seen *>(arg);
  ++s->errors;
  s->last_error = csock_get_error(sk);
}

int send_text(csock *sk, const csock_sockaddr *to, const std::string &text) {
  auto *buf = static_cast<char *>(zv_malloc(text.size()));
  std::memcpy(buf, text.data(), text.size());
  return csock_send_datagram(sk, to, buf, text.size());
}

template <typename F>
bool run_until(F f, int ms = 5000) {
  return zvrt_loop_run_until([](void *arg) { return (*static_cast<F *>(arg))() ? 1 : 0; }, &f, ms) != 0;
}

class RtSocket : public testing::Test {
 protected:
  void SetUp() override {
    count_ = zvrt_csock_count();
    live_ = zvrt_alloc_live();
  }
  void TearDown() override {
    EXPECT_EQ(zvrt_csock_count(), count_);
    zvrt_loop_run_once();
    EXPECT_EQ(zvrt_alloc_live(), live_);
  }
  unsigned long count_ = 0;
  long live_ = 0;
};

TEST_F(RtSocket, ClientAndServerExchangeDatagramsWithSenderAddresses) {
  seen srv, cli;
  csock_sockaddr bind_sa = v4("127.0.0.51", 0);
  csock *server = csock_dgramserver(&bind_sa, 2048, 0, on_recv, on_free, on_close, &srv);
  ASSERT_NE(server, nullptr);
  csock_sockaddr server_sa = v4("127.0.0.51", port_of(server));
  csock *client = csock_dgramclient(&server_sa, 2048, on_recv, on_free, on_close, &cli);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(zvrt_csock_count(), count_ + 2);

  ASSERT_EQ(send_text(client, &server_sa, "ping"), 0);
  ASSERT_TRUE(run_until([&] { return !srv.datagrams.empty(); }));
  EXPECT_EQ(srv.datagrams[0], "ping");
  csock_sockaddr client_local;
  ASSERT_EQ(csock_get_sockaddr(client, &client_local), 0);
  EXPECT_EQ(srv.from[0], csock_sockaddr2str(&client_local));
  EXPECT_EQ(cli.freed, std::vector<std::string>{"ping"});

  // The server answers the sender it was given.
  csock_sockaddr back = client_local;
  ASSERT_EQ(send_text(server, &back, "pong"), 0);
  ASSERT_TRUE(run_until([&] { return !cli.datagrams.empty(); }));
  EXPECT_EQ(cli.datagrams[0], "pong");
  EXPECT_EQ(cli.from[0], csock_sockaddr2str(&server_sa));

  EXPECT_EQ(csock_close(client, 0), 0);
  EXPECT_EQ(csock_close(server, 0), 0);
}

// What a client's receive callback sends while a burst is delivered leaves
// in the order it was sent, both kinds of send mixed, also beyond what one
// call takes at once.
struct replier {
  csock *sk = nullptr;
  int received = 0;
};

void reply_twice(csock *, void *arg, csock_sockaddr *, const uint8_t *buf, size_t len) {
  auto *r = static_cast<replier *>(arg);
  const std::string q(reinterpret_cast<const char *>(buf), len);
  ++r->received;
  const std::string a1 = "a" + q.substr(1) + "-1", a2 = "a" + q.substr(1) + "-2";
  EXPECT_EQ(csock_send_datagram_copy(r->sk, nullptr, a1.data(), a1.size()), 0);
  if (r->received % 20 == 0) {
    EXPECT_EQ(send_text(r->sk, nullptr, "o" + q.substr(1)), 0);
  }
  EXPECT_EQ(csock_send_datagram_copy(r->sk, nullptr, a2.data(), a2.size()), 0);
}

TEST_F(RtSocket, RepliesFromReceiveCallbacksLeaveInOrder) {
  seen srv, cli;
  replier r;
  csock_sockaddr bind_sa = v4("127.0.0.63", 0);
  csock *server = csock_dgramserver(&bind_sa, 2048, 0, on_recv, on_free, on_close, &srv);
  ASSERT_NE(server, nullptr);
  csock_sockaddr server_sa = v4("127.0.0.63", port_of(server));
  r.sk = csock_dgramclient(&server_sa, 2048, reply_twice, nullptr, nullptr, &r);
  ASSERT_NE(r.sk, nullptr);
  csock_sockaddr client_local;
  ASSERT_EQ(csock_get_sockaddr(r.sk, &client_local), 0);
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(send_text(server, &client_local, "q" + std::to_string(i)), 0);
    expected.push_back("a" + std::to_string(i) + "-1");
    if ((i + 1) % 20 == 0) expected.push_back("o" + std::to_string(i));
    expected.push_back("a" + std::to_string(i) + "-2");
  }
  ASSERT_TRUE(run_until([&] { return srv.datagrams.size() >= expected.size(); }));
  EXPECT_EQ(srv.datagrams, expected);
  EXPECT_EQ(csock_close(r.sk, 0), 0);
  EXPECT_EQ(csock_close(server, 0), 0);
}

// What timer handlers send in one round leaves together: runs of one
// length may go as one segmented message, which must still reach the
// server as the separate datagrams, byte for byte and in order, with
// shorter, longer and oversized ones between them. A socket closed in the
// same round (also without callbacks) still sends what it was given.
struct timed_burst {
  csock *sk = nullptr;
  std::vector<std::string> sent;
  bool close_after = false;
  bool fast = false;
};

std::string payload(int i, size_t len) {
  std::string s(len, char('a' + i % 26));
  const std::string tag = std::to_string(i) + ":";
  s.replace(0, std::min(tag.size(), len), tag.substr(0, len));
  return s;
}

void send_burst(ctimer *, void *arg) {
  auto *b = static_cast<timed_burst *>(arg);
  for (int i = 0; i < 300; ++i) {
    size_t len = 60;
    if (i % 37 == 5) len = 44;            // a shorter one ends a run
    if (i % 53 == 7) len = 1100;          // the largest a PCP message gets
    if (i % 97 == 11) len = 1500;         // beyond a batch place
    if (i >= 200 && i < 260) len = 1100;  // a run the 64 KiB limit cuts
    const std::string s = payload(i, len);
    b->sent.push_back(s);
    if (i % 71 == 3)
      EXPECT_EQ(send_text(b->sk, nullptr, s), 0);  // the other kind of send
    else
      EXPECT_EQ(csock_send_datagram_copy(b->sk, nullptr, s.data(), s.size()), 0);
  }
  if (b->close_after) {
    if (b->fast)
      csock_fastclose(b->sk);
    else
      EXPECT_EQ(csock_close(b->sk, 0), 0);
  }
}

class RtSocketBurst : public RtSocket, public testing::WithParamInterface<int> {};

TEST_P(RtSocketBurst, TimerRoundLeavesAsTheDatagramsSentInOrder) {
  seen srv;
  csock_sockaddr bind_sa = v4("127.0.0.64", 0);
  csock *server = csock_dgramserver(&bind_sa, 2048, 0, on_recv, on_free, on_close, &srv);
  ASSERT_NE(server, nullptr);
  ASSERT_GE(csock_set_rcvbuf(server, 4u << 20), 0u);
  csock_sockaddr server_sa = v4("127.0.0.64", port_of(server));
  timed_burst b;
  b.sk = csock_dgramclient(&server_sa, 2048, on_recv, on_free, nullptr, &srv);
  ASSERT_NE(b.sk, nullptr);
  b.close_after = GetParam() != 0;
  b.fast = GetParam() == 2;
  ctimer *t = nullptr;
  ASSERT_EQ(ctimer_setup_internal(nullptr, &t, 0, 2, 1, 1000, send_burst, &b, 0, 0), 0);
  ASSERT_TRUE(run_until([&] { return !b.sent.empty() && srv.datagrams.size() >= b.sent.size(); }));
  ASSERT_EQ(srv.datagrams.size(), b.sent.size());
  for (size_t i = 0; i < b.sent.size(); ++i) ASSERT_EQ(srv.datagrams[i], b.sent[i]) << "datagram " << i;
  ctimer_free_internal(&t, 0);
  if (!b.close_after) {
    EXPECT_EQ(csock_close(b.sk, 0), 0);
  }
  EXPECT_EQ(csock_close(server, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(CloseAfter, RtSocketBurst, testing::Values(0, 1, 2), [](const testing::TestParamInfo<int> &i) {
  return std::string(i.param == 0 ? "Open" : i.param == 1 ? "Close" : "Fastclose");
});

// The look-ahead sees every datagram of a received batch once far and
// once near, in the order of delivery and before it is delivered; a
// socket closed by its receive callback shows it nothing more.
struct ahead_log {
  csock *sk = nullptr;
  std::vector<std::string> events;
  std::string close_at;
};

void log_ahead(csock *, void *arg, const uint8_t *buf, size_t len, int near) {
  const std::string text(reinterpret_cast<const char *>(buf), len);
  static_cast<ahead_log *>(arg)->events.push_back((near != 0 ? "a" : "f") + text);
}

void log_recv(csock *sk, void *arg, csock_sockaddr *, const uint8_t *buf, size_t len) {
  auto *log = static_cast<ahead_log *>(arg);
  const std::string text(reinterpret_cast<const char *>(buf), len);
  log->events.push_back("r" + text);
  if (text == log->close_at) {
    log->events.push_back("closed");
    EXPECT_EQ(csock_close(sk, 0), 0);
    log->sk = nullptr;
  }
}

TEST_F(RtSocket, LookAheadSeesEachDatagramFarThenNearBeforeItIsDelivered) {
  for (const char *close_at : {"", "9"}) {
    SCOPED_TRACE(std::string("closed at: ") + close_at);
    seen srv;
    csock_sockaddr bind_sa = v4("127.0.0.65", 0);
    csock *server = csock_dgramserver(&bind_sa, 2048, 0, on_recv, on_free, on_close, &srv);
    ASSERT_NE(server, nullptr);
    csock_sockaddr server_sa = v4("127.0.0.65", port_of(server));
    ahead_log log;
    log.close_at = close_at;
    log.sk = csock_dgramclient(&server_sa, 2048, log_recv, nullptr, nullptr, &log);
    ASSERT_NE(log.sk, nullptr);
    csock_set_lookahead(log.sk, log_ahead);
    csock_sockaddr client_sa;
    ASSERT_EQ(csock_get_sockaddr(log.sk, &client_sa), 0);
    const int n = 40;  // waiting together: read as one batch
    for (int i = 0; i < n; ++i) ASSERT_EQ(send_text(server, &client_sa, std::to_string(i)), 0);
    const size_t delivered = log.close_at.empty() ? n : 10;
    auto count = [&](char kind) {
      return size_t(
          std::count_if(log.events.begin(), log.events.end(), [&](const std::string &e) { return e[0] == kind; }));
    };
    ASSERT_TRUE(run_until([&] { return count('r') >= delivered; }));
    zvrt_loop_wait(20);
    EXPECT_EQ(count('r'), delivered);
    std::vector<std::string> far, near, recv;
    bool closed = false;
    for (const std::string &e : log.events) {
      if (e == "closed") {
        closed = true;
        continue;
      }
      const std::string text = e.substr(1);
      EXPECT_FALSE(closed && e[0] != 'r') << e << " seen after the close";
      if (e[0] == 'f') far.push_back(text);
      if (e[0] == 'a') {
        EXPECT_NE(std::find(far.begin(), far.end(), text), far.end()) << e << " near before far";
        near.push_back(text);
      }
      if (e[0] == 'r') {
        EXPECT_NE(std::find(near.begin(), near.end(), text), near.end()) << e << " delivered unseen";
        recv.push_back(text);
      }
    }
    for (const auto *steps : {&far, &near}) {
      ASSERT_GE(steps->size(), recv.size());
      EXPECT_EQ(std::vector<std::string>(steps->begin(), steps->begin() + long(recv.size())), recv);
      EXPECT_EQ(std::set<std::string>(steps->begin(), steps->end()).size(), steps->size()) << "seen twice";
    }
    if (log.sk != nullptr) {
      EXPECT_EQ(csock_close(log.sk, 0), 0);
    }
    EXPECT_EQ(csock_close(server, 0), 0);
  }
}

// What a gathering client socket's receiver saw and asked for.
struct gather_log {
  unsigned ms = 0;
  csock *sk = nullptr;
  std::vector<unsigned> asked;  // the datagrams each short read found
  std::vector<std::string> got;
};

unsigned log_gather(csock *, void *arg, unsigned got) {
  auto *g = static_cast<gather_log *>(arg);
  g->asked.push_back(got);
  return g->ms;
}

void log_got(csock *, void *arg, csock_sockaddr *, const uint8_t *buf, size_t len) {
  static_cast<gather_log *>(arg)->got.emplace_back(reinterpret_cast<const char *>(buf), len);
}

// A client whose receiver asks for a pause after a read that found only a
// few datagrams is left unread for that long: what arrives meanwhile waits
// in the kernel and is read together when the pause ends, in order. A
// receiver that asks for none is read on at once; closing the socket
// during a pause ends the pause with it.
TEST_F(RtSocket, GatheringClientIsLeftUnreadForThePauseItAsksFor) {
  for (unsigned ms : {0u, 1000u}) {
    SCOPED_TRACE(ms);
    seen srv;
    csock_sockaddr bind_sa = v4("127.0.0.66", 0);
    csock *server = csock_dgramserver(&bind_sa, 2048, 0, on_recv, on_free, on_close, &srv);
    ASSERT_NE(server, nullptr);
    csock_sockaddr server_sa = v4("127.0.0.66", port_of(server));
    gather_log log;
    log.ms = ms;
    log.sk = csock_dgramclient(&server_sa, 2048, log_got, nullptr, nullptr, &log);
    ASSERT_NE(log.sk, nullptr);
    csock_set_gather(log.sk, log_gather);
    csock_sockaddr client_sa;
    ASSERT_EQ(csock_get_sockaddr(log.sk, &client_sa), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send_text(server, &client_sa, std::to_string(i)), 0);
    ASSERT_TRUE(run_until([&] { return log.got.size() >= 3; }));
    EXPECT_EQ(log.asked, std::vector<unsigned>{3});
    // Ten more arrive; a turn of the loop reads them only without a pause.
    for (int i = 3; i < 13; ++i) ASSERT_EQ(send_text(server, &client_sa, std::to_string(i)), 0);
    zvrt_loop_wait(0);
    EXPECT_EQ(log.got.size(), ms == 0 ? 13u : 3u);
    ASSERT_TRUE(run_until([&] { return log.got.size() >= 13; }));  // bounds a fault only
    EXPECT_EQ(log.asked, (std::vector<unsigned>{3, 10})) << "the ten read together";
    for (size_t i = 0; i < log.got.size(); ++i) EXPECT_EQ(log.got[i], std::to_string(i));
    EXPECT_EQ(csock_close(log.sk, 0), 0);
    // Closed during a pause: the pause ends with the socket.
    gather_log closing;
    closing.ms = 1000;
    closing.sk = csock_dgramclient(&server_sa, 2048, log_got, nullptr, nullptr, &closing);
    ASSERT_NE(closing.sk, nullptr);
    csock_set_gather(closing.sk, log_gather);
    ASSERT_EQ(csock_get_sockaddr(closing.sk, &client_sa), 0);
    ASSERT_EQ(send_text(server, &client_sa, "x"), 0);
    ASSERT_TRUE(run_until([&] { return !closing.got.empty(); }));
    ASSERT_EQ(send_text(server, &client_sa, "y"), 0);
    EXPECT_EQ(csock_close(closing.sk, 0), 0);
    zvrt_loop_wait(10);
    EXPECT_EQ(closing.got, std::vector<std::string>{"x"});
    EXPECT_EQ(closing.asked, std::vector<unsigned>{1});
    EXPECT_EQ(csock_close(server, 0), 0);
  }
}

TEST_F(RtSocket, SendOnAServerWithoutDestinationGivesTheBufferBack) {
  seen s;
  csock_sockaddr bind_sa = v4("127.0.0.52", 0);
  csock *server = csock_dgramserver(&bind_sa, 2048, 0, on_recv, on_free, on_close, &s);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(send_text(server, nullptr, "lost"), -1);
  EXPECT_EQ(s.freed, std::vector<std::string>{"lost"});
  csock_fastclose(server);
}

TEST_F(RtSocket, IcmpPortUnreachableReachesTheErrorHandler) {
  // A port nobody listens on: bind one, note it, close it.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  csock_sockaddr sa = v4("127.0.0.53", 0);
  ASSERT_EQ(bind(probe, &sa.sa, sizeof sa.in), 0);
  socklen_t len = sizeof sa.in;
  getsockname(probe, &sa.sa, &len);
  close(probe);

  seen s;
  csock *client = csock_dgramclient(&sa, 2048, on_recv, on_free, on_close, &s);
  ASSERT_NE(client, nullptr);
  csock_set_error_handler(client, on_error);
  ASSERT_EQ(send_text(client, &sa, "anyone?"), 0);
  ASSERT_TRUE(run_until([&] { return s.errors > 0; }));
  EXPECT_EQ(s.last_error, ECONNREFUSED);
  EXPECT_EQ(csock_get_error(client), ECONNREFUSED);
  // The socket stays open and usable.
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(send_text(client, &sa, "again"), 0);
  ASSERT_TRUE(run_until([&] { return s.errors > 1; }));
  EXPECT_EQ(s.freed, (std::vector<std::string>{"anyone?", "again"}));
  csock_close(client, 0);
}

TEST_F(RtSocket, CloseRunsTheCallbacksBeforeReturningMostRecentFirst) {
  seen s;
  csock_sockaddr bind_sa = v4("127.0.0.54", 0);
  csock *sk = csock_dgramserver(&bind_sa, 2048, 0, on_recv, on_free, on_close, &s);
  ASSERT_NE(sk, nullptr);
  auto push = [](csock *sock, void *data) {
    auto *st = static_cast<seen *>(data);
    st->events.push_back("pushed reason " + std::to_string(csock_get_reason(sock)));
  };
  auto second = [](csock *, void *data) { static_cast<seen *>(data)->events.push_back("second"); };
  auto popped = [](csock *, void *data) { static_cast<seen *>(data)->events.push_back("popped"); };
  ASSERT_EQ(csock_push_closecb(sk, push, &s), 0);
  ASSERT_EQ(csock_push_closecb(sk, popped, &s), 0);
  ASSERT_EQ(csock_push_closecb(sk, second, &s), 0);
  csock_pop_closecb(sk, popped, &s);
  EXPECT_EQ(csock_close(sk, CSOCK_REASON_CLOSED), 0);
  EXPECT_EQ(s.events, (std::vector<std::string>{"second", "pushed reason 12544", "close"}));
  EXPECT_EQ(s.close_reason, CSOCK_REASON_CLOSED);
}

TEST_F(RtSocket, FastcloseRunsNoCallbackButGivesQueuedBuffersBack) {
  seen s;
  csock_sockaddr bind_sa = v4("127.0.0.55", 0);
  csock *sk = csock_dgramserver(&bind_sa, 2048, 0, on_recv, on_free, on_close, &s);
  ASSERT_NE(sk, nullptr);
  ASSERT_EQ(csock_push_closecb(
                sk, [](csock *, void *d) { static_cast<seen *>(d)->events.push_back("pushed"); }, &s),
            0);
  csock_fastclose(sk);
  EXPECT_TRUE(s.events.empty());
}

// A failure the runtime finds while the owner sends closes the socket from
// the loop, with a failure reason.
TEST_F(RtSocket, FatalErrorClosesFromTheLoopWithAFailureReason) {
  seen s;
  csock_sockaddr server_sa = v4("127.0.0.56", 9);
  csock *client = csock_dgramclient(&server_sa, 2048, on_recv, on_free, on_close, &s);
  ASSERT_NE(client, nullptr);
  // Something else takes the descriptor's place: sends fail with ENOTSOCK.
  int devnull = open("/dev/null", O_RDWR);
  ASSERT_GE(dup2(devnull, csock_fd(client)), 0);
  close(devnull);
  EXPECT_EQ(send_text(client, &server_sa, "x"), -1);
  EXPECT_EQ(s.freed, std::vector<std::string>{"x"});
  EXPECT_TRUE(s.events.empty());  // not inside the caller's call
  ASSERT_TRUE(run_until([&] { return !s.events.empty(); }));
  EXPECT_EQ(s.close_reason, CSOCK_REASON_ERROR + ENOTSOCK);
  EXPECT_STRNE(csock_reason2str(s.close_reason), csock_reason2str(CSOCK_REASON_CLOSED));
}

struct reason_case {
  int reason;
  const char *text;
};

class RtSocketReason : public testing::TestWithParam<reason_case> {};

TEST_P(RtSocketReason, Text) {
  EXPECT_STREQ(csock_reason2str(GetParam().reason), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, RtSocketReason,
                         testing::Values(reason_case{0, "none"}, reason_case{12544, "closed"},
                                         reason_case{CSOCK_REASON_ERROR + ECONNREFUSED, "error (Connection refused)"},
                                         reason_case{7, "reason 0x7"}));

TEST_F(RtSocket, UserDataByKey) {
  csock_sockaddr bind_sa = v4("127.0.0.57", 0);
  csock *sk = csock_dgramserver(&bind_sa, 2048, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(sk, nullptr);
  int a = 1, b = 2;
  EXPECT_EQ(csock_get_userdata(sk, "pcpcsock"), nullptr);
  ASSERT_EQ(csock_set_userdata(sk, "pcpcsock", &a), 0);
  ASSERT_EQ(csock_set_userdata(sk, "other", &b), 0);
  EXPECT_EQ(csock_get_userdata(sk, "pcpcsock"), &a);
  ASSERT_EQ(csock_set_userdata(sk, "pcpcsock", &b), 0);
  EXPECT_EQ(csock_get_userdata(sk, "pcpcsock"), &b);
  csock_unset_userdata(sk, "pcpcsock");
  EXPECT_EQ(csock_get_userdata(sk, "pcpcsock"), nullptr);
  EXPECT_EQ(csock_get_userdata(sk, "other"), &b);
  zvrt_alloc_fail_all(1);
  EXPECT_LT(csock_set_userdata(sk, "third", &a), 0);
  EXPECT_LT(csock_push_closecb(
                sk, [](csock *, void *) {}, nullptr),
            0);
  zvrt_alloc_fail_all(0);
  csock_close(sk, 0);
}

TEST_F(RtSocket, NamesAddressesAndOptions) {
  csock_sockaddr bind_sa = v4("127.0.0.58", 0);
  csock *sk = csock_dgramserver(&bind_sa, 2048, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(sk, nullptr);
  uint16_t port = port_of(sk);
  EXPECT_EQ(std::string(csock_getsockname(sk)), "udp server 127.0.0.58:" + std::to_string(port));
  csock_describe(sk, "pcp proxy multicast");
  EXPECT_STREQ(csock_getsockname(sk), "pcp proxy multicast");
  csock_sockaddr local;
  ASSERT_EQ(csock_get_sockaddr(sk, &local), 0);
  EXPECT_EQ(std::string(csock_sockaddr2str(&local)), "127.0.0.58:" + std::to_string(port));
  struct in_addr a4;
  ASSERT_EQ(csock_getsockaddr(sk, &a4, nullptr), 0);
  EXPECT_EQ(a4.s_addr, htonl(0x7f00003a));
  int protocol = 0;
  socklen_t len = sizeof protocol;
  ASSERT_EQ(csock_getsockopt(sk, SOL_SOCKET, SO_PROTOCOL, &protocol, &len), 0);
  EXPECT_EQ(protocol, IPPROTO_UDP);
  EXPECT_EQ(len, 4u);
  csock_close(sk, 0);
}

TEST_F(RtSocket, BindFailureReturnsNoneAndLogs) {
  zvtest::LogCapture logs;
  csock_sockaddr bind_sa = v4("192.0.2.77", 0);  // not an address of this host
  EXPECT_EQ(csock_dgramserver(&bind_sa, 2048, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(logs.contains("csock_dgramserver: bind 192.0.2.77:0: "));
}

TEST_F(RtSocket, AllocationFailureFailsTheSocket) {
  csock_sockaddr bind_sa = v4("127.0.0.59", 0);
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(csock_dgramserver(&bind_sa, 2048, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  csock_sockaddr server_sa = v4("127.0.0.59", 9);
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(csock_dgramclient(&server_sa, 2048, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// A close from inside the socket's own receive callback.
TEST_F(RtSocket, ReceiveCallbackMayCloseItsSocket) {
  struct state {
    int received = 0;
    int closed = 0;
  } st;
  csock_sockaddr bind_sa = v4("127.0.0.60", 0);
  csock *server = csock_dgramserver(
      &bind_sa, 2048, 0,
      [](csock *sk, void *arg, csock_sockaddr *, const uint8_t *, size_t) {
        ++static_cast<state *>(arg)->received;
        csock_close(sk, 0);
      },
      nullptr, [](csock *, void *arg) { ++static_cast<state *>(arg)->closed; }, &st);
  ASSERT_NE(server, nullptr);
  csock_sockaddr to = v4("127.0.0.60", port_of(server));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (int i = 0; i < 3; ++i) sendto(fd, "x", 1, 0, &to.sa, sizeof to.in);
  close(fd);
  ASSERT_TRUE(run_until([&] { return st.closed > 0; }));
  EXPECT_EQ(st.received, 1);
  EXPECT_EQ(st.closed, 1);
}

// Stream sockets.

struct conn_state {
  csock *conn = nullptr;
  std::string got;
  bool peer_closed = false;
  int close_reason = -1;
  int accepted = 0;
};

void on_accept(csock *, void *arg, csock *conn) {
  auto *st = static_cast<conn_state *>(arg);
  ++st->accepted;
  st->conn = conn;
  csock_stream_set_reader(
      conn,
      [](csock *c, void *a, const uint8_t *buf, size_t len) {
        auto *s = static_cast<conn_state *>(a);
        if (len == 0) {
          s->peer_closed = true;
          return;
        }
        s->got.append(reinterpret_cast<const char *>(buf), len);
        if (s->got.find('\n') != std::string::npos) csock_printf(c, "225 %s follows.\n", "pcpinfo");
      },
      st);
  csock_push_closecb(
      conn,
      [](csock *c, void *a) {
        auto *s = static_cast<conn_state *>(a);
        s->close_reason = csock_get_reason(c);
        s->conn = nullptr;
      },
      st);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 1) {
      line += c;
      continue;
    }
    if (n == 0) break;
    zvrt_loop_wait(10);
  }
  return line;
}

TEST_F(RtSocket, TcpListenerAcceptsAndRepliesWithPrintf) {
  conn_state st;
  csock_sockaddr bind_sa = v4("127.0.0.61", 0);
  csock *listener = csock_streamserver(&bind_sa, 0, on_accept, nullptr, &st);
  ASSERT_NE(listener, nullptr);
  int protocol = 0;
  socklen_t len = sizeof protocol;
  ASSERT_EQ(csock_getsockopt(listener, SOL_SOCKET, SO_PROTOCOL, &protocol, &len), 0);
  EXPECT_EQ(protocol, IPPROTO_TCP);
  csock_sockaddr to = v4("127.0.0.61", port_of(listener));

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, &to.sa, sizeof to.in), 0);
  ASSERT_TRUE(run_until([&] { return st.accepted == 1; }));
  EXPECT_EQ(zvrt_csock_count(), count_ + 2);
  ASSERT_EQ(send(fd, "show pcpinfo\n", 13, 0), 13);
  EXPECT_EQ(read_line(fd), "225 pcpinfo follows.\n");
  EXPECT_EQ(st.got, "show pcpinfo\n");

  close(fd);
  ASSERT_TRUE(run_until([&] { return st.conn == nullptr; }));
  EXPECT_TRUE(st.peer_closed);
  EXPECT_EQ(st.close_reason, CSOCK_REASON_NONE);
  csock_close(listener, 0);
}

TEST_F(RtSocket, UnixListenerIsPrivateAndServesConnections) {
  ASSERT_TRUE(zvtest::private_var_tmp());
  const char *path = "/var/tmp/rt_unix_test.sock";
  conn_state st;
  csock *listener = csock_unixserver(path, on_accept, nullptr, &st);
  ASSERT_NE(listener, nullptr);
  struct stat sb;
  ASSERT_EQ(stat(path, &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un un {};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, path);
  ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof un), 0);
  ASSERT_TRUE(run_until([&] { return st.accepted == 1; }));
  ASSERT_EQ(send(fd, "hello\n", 6, 0), 6);
  EXPECT_EQ(read_line(fd), "225 pcpinfo follows.\n");
  // The owner closes the connection: its close callbacks run at once.
  csock_close(st.conn, CSOCK_REASON_CLOSED);
  EXPECT_EQ(st.close_reason, CSOCK_REASON_CLOSED);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
  csock_close(listener, 0);
  EXPECT_NE(stat(path, &sb), 0);  // the socket file goes with the listener
}

TEST_F(RtSocket, StreamWriteToADatagramSocketIsRefused) {
  csock_sockaddr bind_sa = v4("127.0.0.62", 0);
  csock *sk = csock_dgramserver(&bind_sa, 2048, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(csock_printf(sk, "x"), -1);
  EXPECT_EQ(csock_stream_write(sk, "x", 1), -1);
  csock_close(sk, 0);
}

}  // namespace
