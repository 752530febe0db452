// Multicast on the shared ANNOUNCE port: every socket that bound port 5350
// with CSOCK_FLAG_SHARED and joined the all-hosts group receives each
// datagram sent to the group. Runs in a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kAnnouncePort = 5350;

bool bring_lo_up() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr {};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// A fresh network namespace with loopback up, or a reason why not.
std::string enter_netns() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  if (!bring_lo_up()) return std::string("lo up: ") + std::strerror(errno);
  return "";
}

struct receiver {
  csock *sk = nullptr;
  std::vector<std::string> got;
  std::vector<std::string> from;
};

void on_recv(csock *, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len) {
  auto *r = static_cast<receiver *>(arg);
  r->got.emplace_back(reinterpret_cast<const char *>(buf), len);
  r->from.emplace_back(csock_sockaddr2str(from));
}

template <typename F>
bool run_until(F f, int ms = 5000) {
  return zvrt_loop_run_until([](void *arg) { return (*static_cast<F *>(arg))() ? 1 : 0; }, &f, ms) != 0;
}

TEST(RtMulticast, AllHostsDatagramReachesEverySharedSocketV4) {
  std::string why = enter_netns();
  if (!why.empty()) GTEST_SKIP() << why;

  receiver any1, any2, bound;
  csock_sockaddr wildcard{};
  wildcard.in.sin_family = AF_INET;
  wildcard.in.sin_port = htons(kAnnouncePort);
  csock_sockaddr loopback = wildcard;
  loopback.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Two on the wildcard address, one on the host's own address (as the
  // library binds it, next to its client socket's address).
  any1.sk = csock_dgramserver(&wildcard, 2048, CSOCK_FLAG_SHARED, on_recv, nullptr, nullptr, &any1);
  any2.sk = csock_dgramserver(&wildcard, 2048, CSOCK_FLAG_SHARED, on_recv, nullptr, nullptr, &any2);
  bound.sk = csock_dgramserver(&loopback, 2048, CSOCK_FLAG_SHARED, on_recv, nullptr, nullptr, &bound);
  ASSERT_NE(any1.sk, nullptr);
  ASSERT_NE(any2.sk, nullptr);
  ASSERT_NE(bound.sk, nullptr);
  struct in_addr ifaddr;
  ifaddr.s_addr = htonl(INADDR_LOOPBACK);
  for (receiver *r : {&any1, &any2, &bound}) ASSERT_EQ(csock_join_multicast_group(r->sk, 0xe0000001u, ifaddr), 0);

  // The sender leaves through loopback, as a server on this host would.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
  struct sockaddr_in group {};
  group.sin_family = AF_INET;
  group.sin_port = htons(kAnnouncePort);
  group.sin_addr.s_addr = htonl(0xe0000001u);
  ASSERT_EQ(sendto(fd, "announce", 8, 0, reinterpret_cast<struct sockaddr *>(&group), sizeof group), 8);
  close(fd);

  ASSERT_TRUE(run_until([&] { return !any1.got.empty() && !any2.got.empty() && !bound.got.empty(); }));
  for (receiver *r : {&any1, &any2, &bound}) {
    EXPECT_EQ(r->got, std::vector<std::string>{"announce"});
    EXPECT_EQ(r->from[0].rfind("127.0.0.1:", 0), 0u) << r->from[0];
  }
  for (receiver *r : {&any1, &any2, &bound}) csock_close(r->sk, 0);
  EXPECT_EQ(zvrt_csock_count(), 0u);
}

// A link-local IPv6 address on a veth pair (loopback has no multicast).
bool make_veth(unsigned *ifindex) {
  std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0\n";
  if (std::system("ip link add zvrt0 type veth peer name zvrt1 >/dev/null 2>&1 && ip link set zvrt0 up && "
                  "ip link set zvrt1 up") != 0)
    return false;
  *ifindex = if_nametoindex("zvrt0");
  // Wait (in loop iterations, not a fixed sleep) for the link-local address.
  for (int i = 0; i < 300; ++i) {
    struct ifaddrs *list = nullptr;
    bool found = false;
    if (getifaddrs(&list) == 0) {
      for (struct ifaddrs *a = list; a != nullptr; a = a->ifa_next)
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6 && std::strcmp(a->ifa_name, "zvrt0") == 0)
          found = true;
      freeifaddrs(list);
    }
    if (found) return true;
    zvrt_loop_wait(10);
  }
  return false;
}

TEST(RtMulticast, AllNodesDatagramReachesEverySharedSocketV6) {
  std::string why = enter_netns();
  if (!why.empty()) GTEST_SKIP() << why;
  unsigned ifindex = 0;
  if (!make_veth(&ifindex)) GTEST_SKIP() << "no veth interface with an IPv6 link-local address";

  uint8_t all_nodes[16];
  ASSERT_EQ(csock_str2addr6("ff02::1", all_nodes), 0);
  receiver any1, any2;
  csock_sockaddr wildcard{};
  wildcard.in6.sin6_family = AF_INET6;
  wildcard.in6.sin6_port = htons(kAnnouncePort);
  any1.sk = csock_dgramserver(&wildcard, 2048, CSOCK_FLAG_SHARED, on_recv, nullptr, nullptr, &any1);
  any2.sk = csock_dgramserver(&wildcard, 2048, CSOCK_FLAG_SHARED, on_recv, nullptr, nullptr, &any2);
  ASSERT_NE(any1.sk, nullptr);
  ASSERT_NE(any2.sk, nullptr);
  for (receiver *r : {&any1, &any2}) {
    if (csock_join_multicast_group6(r->sk, all_nodes, 0) != 0) {
      for (receiver *c : {&any1, &any2}) csock_close(c->sk, 0);
      GTEST_SKIP() << "the host refuses to join ff02::1";
    }
  }

  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex), 0);
  struct sockaddr_in6 group {};
  group.sin6_family = AF_INET6;
  group.sin6_port = htons(kAnnouncePort);
  std::memcpy(&group.sin6_addr, all_nodes, 16);
  group.sin6_scope_id = ifindex;
  ASSERT_EQ(sendto(fd, "announce6", 9, 0, reinterpret_cast<struct sockaddr *>(&group), sizeof group), 9)
      << std::strerror(errno);
  close(fd);

  ASSERT_TRUE(run_until([&] { return !any1.got.empty() && !any2.got.empty(); }));
  for (receiver *r : {&any1, &any2}) EXPECT_EQ(r->got[0], "announce6");
  for (receiver *r : {&any1, &any2}) csock_close(r->sk, 0);
}

// A shared port takes more than one socket; without the flag a second bind
// is refused.
TEST(RtMulticast, SharingThePortNeedsTheFlag) {
  std::string why = enter_netns();
  if (!why.empty()) GTEST_SKIP() << why;
  csock_sockaddr wildcard{};
  wildcard.in.sin_family = AF_INET;
  wildcard.in.sin_port = htons(kAnnouncePort);
  csock *a = csock_dgramserver(&wildcard, 2048, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(csock_dgramserver(&wildcard, 2048, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  csock_close(a, 0);
  a = csock_dgramserver(&wildcard, 2048, CSOCK_FLAG_SHARED, nullptr, nullptr, nullptr, nullptr);
  csock *b = csock_dgramserver(&wildcard, 2048, CSOCK_FLAG_SHARED, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  if (a != nullptr) csock_close(a, 0);
  if (b != nullptr) csock_close(b, 0);
}

}  // namespace
