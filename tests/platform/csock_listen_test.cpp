// What a listening socket tells about itself and keeps for others: bound
// address, SO_PROTOCOL / SO_TYPE / IPV6_V6ONLY for every kind of socket
// (TCP and UDP on both families, raw), IPv6 sockets on the any address with
// and without IPv4, raw sockets receiving their protocol, user data by key
// and close callbacks as seen from inside a close, and the real family of
// an address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/zvtest.h"

namespace {

csock_sockaddr sockaddr_of(const char *text, uint16_t port) {
  csock_sockaddr sa{};
  inaddr a{};
  EXPECT_EQ(csock_str2inaddr(text, &a), 0) << text;
  csock_sockaddr_set_inaddr(&sa, &a, port);
  return sa;
}

int option(csock *sk, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(csock_getsockopt(sk, level, name, &value, &len), 0) << name;
  EXPECT_EQ(len, sizeof value);
  return value;
}

template <typename F>
bool run_until(F f, int ms = 5000) {
  return zvrt_loop_run_until([](void *arg) { return (*static_cast<F *>(arg))() ? 1 : 0; }, &f, ms) != 0;
}

// A raw socket needs the right to open one; without it the case is skipped.
bool raw_allowed() {
  int fd = socket(AF_INET, SOCK_RAW, 253);
  if (fd < 0) return false;
  close(fd);
  return true;
}

class RtListen : public testing::Test {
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

// ---- kinds of socket and what they tell ----

enum class kind { tcp, udp, raw };

struct kind_case {
  const char *name;
  kind k;
  const char *bind;  // address the socket is bound to
  int flags;
  int protocol;  // SO_PROTOCOL expected
  int type;      // SO_TYPE expected
  int v6only;    // IPV6_V6ONLY expected; -1: an IPv4 socket
};

std::string name_of(const testing::TestParamInfo<kind_case> &info) {
  return info.param.name;
}

class RtListenKinds : public RtListen, public testing::WithParamInterface<kind_case> {};

csock *open_kind(const kind_case &c) {
  csock_sockaddr sa = sockaddr_of(c.bind, 0);
  switch (c.k) {
    case kind::tcp:
      return csock_streamserver(&sa, c.flags, nullptr, nullptr, nullptr);
    case kind::udp:
      return csock_dgramserver(&sa, 2048, c.flags, nullptr, nullptr, nullptr, nullptr);
    case kind::raw:
      return csock_rawserver(&sa, c.protocol, 2048, nullptr, nullptr, nullptr, nullptr);
  }
  return nullptr;
}

TEST_P(RtListenKinds, BoundAddressAndOptions) {
  const kind_case &c = GetParam();
  if (c.k == kind::raw && !raw_allowed()) GTEST_SKIP() << "no right to open raw sockets";
  csock *sk = open_kind(c);
  ASSERT_NE(sk, nullptr);
  csock_sockaddr bound{};
  ASSERT_EQ(csock_get_sockaddr(sk, &bound), 0);
  inaddr a{};
  uint16_t port = 0;
  ASSERT_EQ(csock_sockaddr_get(&bound, &a, &port), 0);
  EXPECT_STREQ(csock_inaddr2str(&a, 0), c.bind);
  if (c.k == kind::raw)
    EXPECT_EQ(port, c.protocol) << "a raw socket's address carries its protocol";
  else
    EXPECT_NE(port, 0) << "bound to a port of its own";
  EXPECT_EQ(option(sk, SOL_SOCKET, SO_PROTOCOL), c.protocol);
  EXPECT_EQ(option(sk, SOL_SOCKET, SO_TYPE), c.type);
  if (c.v6only >= 0) {
    EXPECT_EQ(option(sk, IPPROTO_IPV6, IPV6_V6ONLY), c.v6only);
  } else {
    int value = 0;
    socklen_t len = sizeof value;
    EXPECT_NE(csock_getsockopt(sk, IPPROTO_IPV6, IPV6_V6ONLY, &value, &len), 0) << "no such option on IPv4";
  }
  csock_close(sk, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtListenKinds,
    testing::Values(kind_case{"tcp4_any", kind::tcp, "0.0.0.0", 0, IPPROTO_TCP, SOCK_STREAM, -1},
                    kind_case{"tcp4_loopback", kind::tcp, "127.0.0.81", 0, IPPROTO_TCP, SOCK_STREAM, -1},
                    kind_case{"tcp6_any", kind::tcp, "::", 0, IPPROTO_TCP, SOCK_STREAM, 1},
                    kind_case{"tcp6_any_dualstack", kind::tcp, "::", CSOCK_FLAG_DUALSTACK, IPPROTO_TCP, SOCK_STREAM, 0},
                    kind_case{"udp4_any", kind::udp, "0.0.0.0", 0, IPPROTO_UDP, SOCK_DGRAM, -1},
                    kind_case{"udp6_any", kind::udp, "::", 0, IPPROTO_UDP, SOCK_DGRAM, 1},
                    kind_case{"udp6_any_dualstack", kind::udp, "::", CSOCK_FLAG_DUALSTACK, IPPROTO_UDP, SOCK_DGRAM, 0},
                    kind_case{"udp6_loopback", kind::udp, "::1", 0, IPPROTO_UDP, SOCK_DGRAM, 1},
                    kind_case{"raw4_any", kind::raw, "0.0.0.0", 0, 253, SOCK_RAW, -1},
                    // The option has no say over a raw socket (it never
                    // sees IPv4) and stays 0.
                    kind_case{"raw6_any", kind::raw, "::", 0, 253, SOCK_RAW, 0}),
    name_of);

// ---- IPv6 on the any address, with and without IPv4 ----

struct dual_case {
  const char *name;
  int flags;
  bool takes_ipv4;
};

class RtListenDual : public RtListen, public testing::WithParamInterface<dual_case> {};

// A TCP client towards 127.0.0.1 connects only to a dual-stack listener;
// a UDP datagram to 127.0.0.1 arrives only at a dual-stack server, from an
// IPv4-mapped sender whose real family is IPv4.
TEST_P(RtListenDual, Ipv4ReachesOnlyADualStackSocket) {
  struct state {
    int accepted = 0;
    std::vector<std::string> from;
    std::vector<int> realfamily;
  } st;
  csock_sockaddr any6 = sockaddr_of("::", 0);
  csock *listener = csock_streamserver(
      &any6, GetParam().flags,
      [](csock *, void *arg, csock *conn) {
        ++static_cast<state *>(arg)->accepted;
        csock_close(conn, 0);
      },
      nullptr, &st);
  ASSERT_NE(listener, nullptr);
  csock *server = csock_dgramserver(
      &any6, 2048, GetParam().flags,
      [](csock *, void *arg, csock_sockaddr *from, const uint8_t *, size_t) {
        auto *s = static_cast<state *>(arg);
        s->from.push_back(csock_sockaddr2str(from));
        s->realfamily.push_back(csock_sockaddr_get_realfamily(from));
      },
      nullptr, nullptr, &st);
  ASSERT_NE(server, nullptr);
  inaddr a{};
  uint16_t tcp_port = 0, udp_port = 0;
  ASSERT_EQ(csock_getsockinaddr(listener, &a, &tcp_port), 0);
  ASSERT_EQ(csock_getsockinaddr(server, &a, &udp_port), 0);

  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  csock_sockaddr to = sockaddr_of("127.0.0.1", tcp_port);
  bool connected = connect(tcp, &to.sa, sizeof to.in) == 0;
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  to = sockaddr_of("127.0.0.1", udp_port);
  ASSERT_EQ(sendto(udp, "v4", 2, 0, &to.sa, sizeof to.in), 2);
  // An IPv6 datagram after it: once it is in, the IPv4 one had its chance.
  int udp6 = socket(AF_INET6, SOCK_DGRAM, 0);
  csock_sockaddr to6 = sockaddr_of("::1", udp_port);
  ASSERT_EQ(sendto(udp6, "v6", 2, 0, &to6.sa, sizeof to6.in6), 2);

  EXPECT_EQ(connected, GetParam().takes_ipv4);
  if (GetParam().takes_ipv4) {
    ASSERT_TRUE(run_until([&] { return st.accepted == 1 && st.from.size() == 2; }));
    struct sockaddr_in udp_local {};
    socklen_t len = sizeof udp_local;
    getsockname(udp, reinterpret_cast<struct sockaddr *>(&udp_local), &len);
    EXPECT_EQ(st.from[0], "[::ffff:127.0.0.1]:" + std::to_string(ntohs(udp_local.sin_port)));
    EXPECT_EQ(st.realfamily, (std::vector<int>{AF_INET, AF_INET6}));
  } else {
    ASSERT_TRUE(run_until([&] { return st.from.size() == 1; }));
    EXPECT_EQ(st.realfamily, std::vector<int>{AF_INET6});
    EXPECT_EQ(st.accepted, 0);
  }
  close(tcp);
  close(udp);
  close(udp6);
  csock_close(listener, 0);
  csock_close(server, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RtListenDual,
                         testing::Values(dual_case{"v6only", 0, false},
                                         dual_case{"dualstack", CSOCK_FLAG_DUALSTACK, true}),
                         [](const testing::TestParamInfo<dual_case> &tp) { return std::string(tp.param.name); });

// ---- raw sockets ----

TEST_F(RtListen, RawSocketReceivesItsProtocolAndSends) {
  if (!raw_allowed()) GTEST_SKIP() << "no right to open raw sockets";
  struct state {
    std::vector<std::string> payloads;
    std::vector<std::string> from;
  } st;
  auto on_recv = [](csock *, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len) {
    auto *s = static_cast<state *>(arg);
    // IPv4 raw sockets see the IP header.
    size_t header = len >= 20 ? static_cast<size_t>(buf[0] & 0x0f) * 4 : len;
    s->payloads.emplace_back(reinterpret_cast<const char *>(buf) + header, len - header);
    inaddr a{};
    csock_sockaddr_get(from, &a, nullptr);
    s->from.push_back(csock_inaddr2str(&a, 0));
  };
  csock_sockaddr here = sockaddr_of("127.0.0.82", 0);
  csock *rx = csock_rawserver(&here, 253, 2048, on_recv, nullptr, nullptr, &st);
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(std::string(csock_getsockname(rx)), "raw socket 127.0.0.82:0 protocol 253");
  csock_sockaddr there = sockaddr_of("127.0.0.83", 0);
  csock *tx = csock_rawserver(&there, 253, 2048, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tx, nullptr);
  void *buf = zv_malloc(5);
  std::memcpy(buf, "hello", 5);
  ASSERT_EQ(csock_send_datagram(tx, &here, buf, 5), 0);
  ASSERT_TRUE(run_until([&] { return !st.payloads.empty(); }));
  EXPECT_EQ(st.payloads[0], "hello");
  EXPECT_EQ(st.from[0], "127.0.0.83");
  csock_close(tx, 0);
  csock_close(rx, 0);
}

TEST_F(RtListen, RawSocketRefusesAProtocolOutsideOneTo254) {
  zvtest::LogCapture logs;
  csock_sockaddr sa = sockaddr_of("0.0.0.0", 0);
  for (int protocol : {0, 255, -1})
    EXPECT_EQ(csock_rawserver(&sa, protocol, 2048, nullptr, nullptr, nullptr, nullptr), nullptr) << protocol;
  EXPECT_TRUE(logs.has("csock_rawserver: needs an IPv4 or IPv6 bind address and a protocol 1..254"));
}

// ---- what a close callback still finds on its socket ----

// The holder of user data learns of the close through its callback and
// can still read and remove its data and the socket's name there; an entry
// popped before never runs, and the entries go with the record.
TEST_F(RtListen, CloseCallbackStillSeesItsUserData) {
  struct holder {
    std::vector<std::string> events;
    int data = 7;
  } h;
  csock_sockaddr sa = sockaddr_of("0.0.0.0", 0);
  csock *sk = csock_streamserver(&sa, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(sk, nullptr);
  csock_describe(sk, "service");
  ASSERT_EQ(csock_set_userdata(sk, "pcpcsock", &h.data), 0);
  ASSERT_EQ(csock_set_userdata(sk, "pcpcsock.other", &h), 0);
  auto on_close = [](csock *s, void *data) {
    auto *hd = static_cast<holder *>(data);
    void *mine = csock_get_userdata(s, "pcpcsock");
    hd->events.push_back(std::string(csock_getsockname(s)) + (mine == &hd->data ? " has data" : " lost data"));
    csock_unset_userdata(s, "pcpcsock");
    hd->events.push_back(csock_get_userdata(s, "pcpcsock") == nullptr ? "removed" : "still there");
  };
  auto never = [](csock *, void *data) { static_cast<holder *>(data)->events.push_back("popped one ran"); };
  ASSERT_EQ(csock_push_closecb(sk, on_close, &h), 0);
  ASSERT_EQ(csock_push_closecb(sk, never, &h), 0);
  ASSERT_EQ(csock_push_closecb(sk, never, &h.data), 0);  // same function, other data
  csock_pop_closecb(sk, never, &h);
  csock_pop_closecb(sk, never, &h);  // nothing left to pop: harmless
  csock_pop_closecb(sk, never, &h.data);
  csock_close(sk, 0);
  EXPECT_EQ(h.events, (std::vector<std::string>{"service has data", "removed"}));
}

// ---- real family ----

struct family_case {
  const char *text;
  int realfamily;
  bool any;
};

class RtRealFamily : public testing::TestWithParam<family_case> {};

TEST_P(RtRealFamily, MappedAddressesCountAsIpv4) {
  csock_sockaddr sa = sockaddr_of(GetParam().text, 80);
  EXPECT_EQ(csock_sockaddr_get_realfamily(&sa), GetParam().realfamily) << GetParam().text;
  inaddr a{};
  ASSERT_EQ(csock_sockaddr_get(&sa, &a, nullptr), 0);
  EXPECT_EQ(csock_inaddr_is_any(&a) != 0, GetParam().any) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtRealFamily,
    testing::Values(family_case{"192.0.2.1", AF_INET, false}, family_case{"0.0.0.0", AF_INET, true},
                    family_case{"::ffff:192.0.2.1", AF_INET, false}, family_case{"::ffff:0.0.0.0", AF_INET, false},
                    family_case{"2001:db8::1", AF_INET6, false}, family_case{"::ffff:0:192.0.2.1", AF_INET6, false},
                    family_case{"::", AF_INET6, true}));

TEST(RtRealFamily, UnixAndNothingAreNoFamilyOfAddresses) {
  csock_sockaddr un{};
  un.sa.sa_family = AF_UNIX;
  EXPECT_EQ(csock_sockaddr_get_realfamily(&un), AF_UNIX);
  EXPECT_EQ(csock_sockaddr_get(&un, nullptr, nullptr), -1);
  EXPECT_EQ(csock_sockaddr_get_realfamily(nullptr), 0);
}

}  // namespace
