// Address values, socket addresses and their text forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zvrt/zvrt.h>

#include <cstring>
#include <string>

namespace {

struct text_case {
  const char *input;
  int family;             // 0 = the text is refused
  const char *canonical;  // printed form (RFC 5952 for IPv6)
};

class RtAddrText : public testing::TestWithParam<text_case> {};

TEST_P(RtAddrText, ParsePrintParseAgain) {
  const text_case &c = GetParam();
  inaddr a;
  if (c.family == 0) {
    EXPECT_LT(csock_str2inaddr(c.input, &a), 0) << c.input;
    return;
  }
  ASSERT_EQ(csock_str2inaddr(c.input, &a), 0) << c.input;
  EXPECT_EQ(a.family, c.family);
  std::string text = csock_inaddr2str(&a, 0);
  EXPECT_EQ(text, c.canonical);
  inaddr again;
  ASSERT_EQ(csock_str2inaddr(text.c_str(), &again), 0);
  EXPECT_EQ(again.family, a.family);
  if (a.family == AF_INET)
    EXPECT_EQ(again.a.ip4, a.a.ip4);
  else
    EXPECT_EQ(std::memcmp(again.a.ip6, a.a.ip6, 16), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RtAddrText,
                         testing::Values(text_case{"192.0.2.1", AF_INET, "192.0.2.1"},
                                         text_case{"0.0.0.0", AF_INET, "0.0.0.0"},
                                         text_case{"255.255.255.255", AF_INET, "255.255.255.255"},
                                         text_case{"2001:db8::1", AF_INET6, "2001:db8::1"},
                                         text_case{"2001:DB8::1", AF_INET6, "2001:db8::1"},
                                         text_case{"2001:0db8:0000:0000:0000:0000:0000:0001", AF_INET6, "2001:db8::1"},
                                         text_case{"2001:db8:0:0:1:0:0:1", AF_INET6, "2001:db8::1:0:0:1"},
                                         text_case{"2001:db8:0:1:1:1:1:1", AF_INET6, "2001:db8:0:1:1:1:1:1"},
                                         text_case{"::", AF_INET6, "::"}, text_case{"::1", AF_INET6, "::1"},
                                         text_case{"fe80::1", AF_INET6, "fe80::1"},
                                         text_case{"::ffff:192.0.2.1", AF_INET6, "::ffff:192.0.2.1"},
                                         text_case{"ff02::1", AF_INET6, "ff02::1"}, text_case{"1.2.3", 0, nullptr},
                                         text_case{"256.1.1.1", 0, nullptr}, text_case{"1.2.3.4.5", 0, nullptr},
                                         text_case{"", 0, nullptr}, text_case{"::g", 0, nullptr},
                                         text_case{"1::2::3", 0, nullptr}, text_case{" 192.0.2.1", 0, nullptr}));

TEST(RtAddr, Ipv4IsHostOrder) {
  inaddr a;
  ASSERT_EQ(csock_str2inaddr("192.0.2.1", &a), 0);
  EXPECT_EQ(a.a.ip4, 0xc0000201u);
  EXPECT_STREQ(csock_addr2str(0xc0000201u, 0), "192.0.2.1");
}

TEST(RtAddr, Str2Addr6MapsIpv4) {
  uint8_t out[16];
  ASSERT_EQ(csock_str2addr6("192.0.2.1", out), 0);
  EXPECT_STREQ(csock_addr2str6(out, 0), "::ffff:192.0.2.1");
  ASSERT_EQ(csock_str2addr6("ff02::1", out), 0);
  EXPECT_EQ(out[0], 0xff);
  EXPECT_EQ(out[15], 1);
  EXPECT_LT(csock_str2addr6("nope", out), 0);
}

TEST(RtAddr, AnyAddresses) {
  inaddr a{};
  EXPECT_TRUE(csock_inaddr_is_any(&a));
  csock_str2inaddr("0.0.0.0", &a);
  EXPECT_TRUE(csock_inaddr_is_any(&a));
  csock_str2inaddr("::", &a);
  EXPECT_TRUE(csock_inaddr_is_any(&a));
  csock_str2inaddr("::1", &a);
  EXPECT_FALSE(csock_inaddr_is_any(&a));
}

csock_sockaddr make(const char *text, uint16_t port) {
  inaddr a;
  EXPECT_EQ(csock_str2inaddr(text, &a), 0) << text;
  csock_sockaddr sa;
  csock_sockaddr_set_inaddr(&sa, &a, port);
  return sa;
}

TEST(RtSockaddr, TextWithPort) {
  csock_sockaddr v4 = make("192.0.2.1", 5351);
  csock_sockaddr v6 = make("2001:db8::1", 5351);
  EXPECT_STREQ(csock_sockaddr2str(&v4), "192.0.2.1:5351");
  EXPECT_STREQ(csock_sockaddr2str(&v6), "[2001:db8::1]:5351");
}

TEST(RtSockaddr, SplitEqualAndPort) {
  csock_sockaddr a = make("2001:db8::7", 80);
  inaddr addr;
  uint16_t port = 0;
  ASSERT_EQ(csock_sockaddr_get(&a, &addr, &port), 0);
  EXPECT_EQ(port, 80);
  EXPECT_STREQ(csock_inaddr2str(&addr, 0), "2001:db8::7");
  csock_sockaddr b = make("2001:db8::7", 81);
  EXPECT_TRUE(csock_sockaddr_inaddr_eq(&a, &b));
  csock_sockaddr_set_port(&b, 5350);
  EXPECT_EQ(ntohs(b.in6.sin6_port), 5350);
  csock_sockaddr c = make("2001:db8::8", 80);
  EXPECT_FALSE(csock_sockaddr_inaddr_eq(&a, &c));
  csock_sockaddr d = make("192.0.2.7", 80);
  EXPECT_FALSE(csock_sockaddr_inaddr_eq(&a, &d));
  csock_sockaddr none{};
  EXPECT_LT(csock_sockaddr_get(&none, &addr, &port), 0);
}

TEST(RtSockaddr, SetFamilyMakesTheAnyAddressOnChange) {
  csock_sockaddr a = make("192.0.2.1", 5351);
  csock_sockaddr_set_family(&a, AF_INET);  // unchanged
  EXPECT_STREQ(csock_sockaddr2str(&a), "192.0.2.1:5351");
  csock_sockaddr_set_family(&a, AF_INET6);
  EXPECT_STREQ(csock_sockaddr2str(&a), "[::]:5351");
  csock_sockaddr_set_family(&a, AF_INET);
  EXPECT_STREQ(csock_sockaddr2str(&a), "0.0.0.0:5351");
}

TEST(RtSockaddr, NormalizeMappedToIpv4) {
  csock_sockaddr a = make("::ffff:192.0.2.9", 5351);
  EXPECT_EQ(csock_sockaddr_get_realfamily(&a), AF_INET);
  csock_sockaddr_normalize_ipv4_prefered(&a);
  EXPECT_EQ(a.sa.sa_family, AF_INET);
  EXPECT_STREQ(csock_sockaddr2str(&a), "192.0.2.9:5351");
  csock_sockaddr b = make("2001:db8::1", 1);
  csock_sockaddr_normalize_ipv4_prefered(&b);
  EXPECT_EQ(b.sa.sa_family, AF_INET6);
  EXPECT_EQ(csock_sockaddr_get_realfamily(&b), AF_INET6);
}

struct local_case {
  const char *text;
  bool local;
};

class RtSockaddrLocal : public testing::TestWithParam<local_case> {};

TEST_P(RtSockaddrLocal, Loopback) {
  csock_sockaddr sa = make(GetParam().text, 1);
  EXPECT_EQ(csock_sockaddr_is_local(&sa) != 0, GetParam().local) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, RtSockaddrLocal,
                         testing::Values(local_case{"127.0.0.1", true}, local_case{"127.1.2.3", true},
                                         local_case{"128.0.0.1", false}, local_case{"::1", true},
                                         local_case{"::ffff:127.0.0.5", true}, local_case{"::ffff:10.0.0.1", false},
                                         local_case{"2001:db8::1", false}, local_case{"::", false}));

TEST(RtAddr, TextRingHoldsEightResults) {
  const char *texts[8];
  for (uint32_t i = 0; i < 8; ++i) texts[i] = csock_addr2str(0x0a000000u + i, 0);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(std::string(texts[i]), "10.0.0." + std::to_string(i));
}

}  // namespace
