// An IPv6 server announces its restart from its link-local address to
// ff02::1: such an ANNOUNCE, received on port 5350 from a link-local
// address on the interface towards the server, counts as the server's; one
// from a link-local address on another interface does not. Two network
// namespaces of the test's own (the server's in a child process) joined by
// two veth pairs; needs root, skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "items/item.h"
#include "udp/udp.h"
#include "wire/support/udp_peer.h"
#include "wire/support/wire_support.h"

namespace {

const char *kServer = "2001:db8:14::1";
const char *kClient = "2001:db8:14::2";

bool sh(const std::string &cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

void no_dad() {
  for (const char *conf : {"default", "all"})
    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/accept_dad") << "0\n";
}

// The first link-local address of the interface, or false.
bool link_local_of(const std::string &ifname, sockaddr_in6 *out) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs *a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || ifname != a->ifa_name) continue;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
      *out = *in6;
      found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

uint32_t be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The server in the child's namespace: answers ANNOUNCE and MAP requests
// (epoch 1000 + seconds since start, after an ANNOUNCE 0 + seconds since
// then) and reports each MAP request as 'M'
// on `report`; on 'a' from `command` sends an ANNOUNCE of epoch 0 from the
// link-local address of `wrong_if`, then of `right_if`, and reports 'A'.
[[noreturn]] void serve(int command, int report, const std::string &right_if, const std::string &wrong_if) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(5351);
  inet_pton(AF_INET6, kServer, &at.sin6_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) _exit(3);
  if (write(report, "R", 1) != 1) _exit(3);
  time_t t0 = time(nullptr);
  uint32_t base = 1000;  // the epoch at t0
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {command, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) _exit(3);
    if (p[1].revents) {
      char c = 0;
      if (read(command, &c, 1) != 1 || c == 'q') _exit(0);
      for (const std::string &ifname : {wrong_if, right_if}) {
        sockaddr_in6 from{};
        if (!link_local_of(ifname, &from)) _exit(4);
        from.sin6_port = htons(5351);
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) _exit(5);
        sockaddr_in6 group{};
        group.sin6_family = AF_INET6;
        group.sin6_port = htons(5350);
        group.sin6_scope_id = if_nametoindex(ifname.c_str());
        inet_pton(AF_INET6, "ff02::1", &group.sin6_addr);
        uint8_t announce[24] = {2, 0x80};
        if (sendto(s, announce, sizeof announce, 0, reinterpret_cast<sockaddr *>(&group), sizeof group) != 24) _exit(6);
        close(s);
      }
      base = 0;  // restarted
      t0 = time(nullptr);
      if (write(report, "A", 1) != 1) _exit(3);
    }
    if (p[0].revents) {
      uint8_t buf[1100];
      sockaddr_in6 peer{};
      socklen_t plen = sizeof peer;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
      if (n < 24 || buf[0] != 2) continue;
      const uint8_t opcode = buf[1] & 0x7f;
      if (opcode == 1 && n >= 60) {
        if (write(report, "M", 1) != 1) _exit(3);
        if (be32(buf + 4) == 0) continue;  // a removal: nothing to answer
      } else if (opcode != 0) {
        continue;
      }
      buf[1] |= 0x80;
      buf[3] = 0;
      put32(buf + 8, base + uint32_t(time(nullptr) - t0));
      std::memset(buf + 12, 0, 12);
      const size_t len = opcode == 1 ? 60 : 24;
      sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&peer), plen);
    }
  }
}

struct Counts {
  int changed = 0;
  int announce = 0;
};
Counts *g_counts = nullptr;

class UdpLinkAnnounce : public ::testing::Test {
 protected:
  void TearDown() override {
    if (ctx) pcpc_destroy(ctx);
    if (child > 0) {
      if (write(to_child, "q", 1) != 1) kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
    }
    g_counts = nullptr;
  }
  // The child's reports up to and including `want`, serving the client's
  // loop meanwhile; empty when it does not come.
  std::string until(char want, int timeout_ms = 15000) {
    std::string got;
    zvwire::run_until(
        [&] {
          pollfd p{from_child, POLLIN, 0};
          while (poll(&p, 1, 0) > 0) {
            char c = 0;
            if (read(from_child, &c, 1) != 1) return true;
            got += c;
            if (c == want) return true;
          }
          return false;
        },
        timeout_ms);
    return got;
  }

  pid_t child = -1;
  int to_child = -1, from_child = -1;
  pcpc_ctx *ctx = nullptr;
  Counts counts;
};

TEST_F(UdpLinkAnnounce, LinkLocalAnnounceOnTheServersInterfaceCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
  no_dad();
  const std::string id = std::to_string(getpid() % 100000);
  const std::string a = "zv14a" + id, b = "zv14b" + id, c = "zv14c" + id, d = "zv14d" + id;
  int down[2], up[2];
  ASSERT_EQ(pipe(down), 0);
  ASSERT_EQ(pipe(up), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    no_dad();
    if (write(ready[1], "n", 1) != 1) _exit(2);
    char go = 0;
    if (read(down[0], &go, 1) != 1) _exit(2);  // the veth ends are here now
    if (!sh("ip link set lo up") || !sh("ip link set " + b + " up") || !sh("ip link set " + d + " up") ||
        !sh("ip -6 addr add " + std::string(kServer) + "/64 dev " + b + " nodad") ||
        !sh("ip -6 addr add 2001:db8:15::1/64 dev " + d + " nodad"))
      _exit(2);
    sockaddr_in6 ll{};
    for (int i = 0; i < 500 && !(link_local_of(b, &ll) && link_local_of(d, &ll)); ++i) usleep(10000);
    serve(down[0], up[1], b, d);
  }
  to_child = down[1];
  from_child = up[0];
  char n = 0;
  ASSERT_EQ(read(ready[0], &n, 1), 1);
  const std::string pid = std::to_string(child);
  ASSERT_TRUE(sh("ip link set lo up"));
  ASSERT_TRUE(sh("ip link add " + a + " type veth peer name " + b + " netns " + pid)) << "no veth";
  ASSERT_TRUE(sh("ip link add " + c + " type veth peer name " + d + " netns " + pid));
  ASSERT_TRUE(sh("ip link set " + a + " up") && sh("ip link set " + c + " up"));
  ASSERT_TRUE(sh("ip -6 addr add " + std::string(kClient) + "/64 dev " + a + " nodad"));
  ASSERT_TRUE(sh("ip -6 addr add 2001:db8:15::2/64 dev " + c + " nodad"));
  ASSERT_EQ(write(to_child, "g", 1), 1);
  ASSERT_EQ(until('R'), "R") << "the server did not start";

  inaddr server = zvwire::in(kServer);
  ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->transport->server_ifindex, if_nametoindex(a.c_str()));
  g_counts = &counts;
  ctx->epoch_changed_cb = [](pcpc_ctx *) { g_counts->changed++; };
  ctx->got_announce_cb = [](pcpc_ctx *) { g_counts->announce++; };
  zvwire::Calls calls;
  pcpitem *item = pcpc_map_alloc(ctx, 6, nullptr, 8080, nullptr, 0, 3600, 0, zvwire::status_cb, zvwire::changed_cb,
                                 zvwire::deleted_cb);
  ASSERT_NE(item, nullptr);
  pcpc_item_set_userdata(item, &calls);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  ASSERT_EQ(until('M'), "M");
  ASSERT_TRUE(zvwire::run_until([&] { return item->state == PCPC_STATE_ACTIVE; }, 15000));
  // The first epoch counted as a restart; its reaction is over before the
  // server announces.
  ASSERT_TRUE(zvwire::run_until([&] { return !ctimer_is_running(&ctx->epoch_timer); }, 15000));
  const int changed_before = counts.changed;

  ASSERT_EQ(write(to_child, "a", 1), 1);
  ASSERT_EQ(until('A'), "A");
  // The restart (epoch 0 after 1000) makes the mapping go again.
  EXPECT_EQ(until('M'), "M") << "the mapping was not sent again";
  EXPECT_EQ(counts.changed, changed_before + 1) << "one restart: from the server's interface";
  EXPECT_EQ(counts.announce, 0) << "the ANNOUNCE from the other interface counted";
  pcpc_item_set_userdata(item, nullptr);
}

}  // namespace
