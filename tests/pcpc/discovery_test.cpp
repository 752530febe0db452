// pcpc finds its PCP server by itself: without -s and without a server
// list it uses the default router. Two network namespaces of the test's
// own, a host and its router joined by a veth pair, with the routes of
// each case on the host side and pcpsim listening on the router side.
// Needs root (skipped otherwise).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"

namespace pcpctest {
namespace {

constexpr const char *kIp = "/usr/sbin/ip";

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

bool sh(const std::string &cmd) {
  return std::system(cmd.c_str()) == 0;
}

// The text of a pcpc line after its time stamp.
std::string text_of(const std::string &line) {
  size_t cut = line.find("] ");
  return cut == std::string::npos ? line : line.substr(cut + 2);
}

class Topology {
 public:
  Topology()
      : host_("zv18h" + std::to_string(getpid())),
        router_("zv18r" + std::to_string(getpid())),
        hlink_("zvh" + std::to_string(getpid())),
        rlink_("zvr" + std::to_string(getpid())) {
    down();
    ok_ = sh(kIp + std::string(" netns add ") + host_) && sh(std::string(kIp) + " netns add " + router_) &&
          sh(std::string(kIp) + " link add " + hlink_ + " netns " + host_ + " type veth peer name " + rlink_ +
             " netns " + router_) &&
          in(router_, "ip link set lo up") && in(host_, "ip link set lo up") &&
          in(router_, "ip addr add 10.18.0.1/24 dev " + rlink_) &&
          in(router_, "ip addr add 10.18.0.3/24 dev " + rlink_) &&
          in(router_, "ip -6 addr add 2001:db8:18::1/64 dev " + rlink_ + " nodad") &&
          in(router_, "ip -6 addr add fe80::1/64 dev " + rlink_ + " nodad") &&
          in(router_, "ip link set " + rlink_ + " up") && in(host_, "ip addr add 10.18.0.2/24 dev " + hlink_) &&
          in(host_, "ip -6 addr add 2001:db8:18::2/64 dev " + hlink_ + " nodad") &&
          in(host_, "ip link set " + hlink_ + " up");
  }
  ~Topology() { down(); }
  bool ok() const { return ok_; }
  const std::string &host() const { return host_; }
  const std::string &router() const { return router_; }
  const std::string &host_link() const { return hlink_; }

  // Runs a shell command in a namespace; the text "DEV" stands for its
  // end of the veth pair.
  bool in(const std::string &ns, std::string cmd) {
    for (size_t at; (at = cmd.find("DEV")) != std::string::npos;) cmd.replace(at, 3, ns == host_ ? hlink_ : rlink_);
    return sh(std::string(kIp) + " netns exec " + ns + " " + cmd + " >/dev/null");
  }
  std::vector<std::string> exec_args(const std::string &ns, const std::string &binary,
                                     const std::vector<std::string> &args) {
    std::vector<std::string> a = {"netns", "exec", ns, binary};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

 private:
  void down() {
    sh(std::string(kIp) + " netns del " + host_ + " 2>/dev/null");
    sh(std::string(kIp) + " netns del " + router_ + " 2>/dev/null");
  }
  std::string host_, router_, hlink_, rlink_;
  bool ok_ = false;
};

struct Case {
  const char *name;
  std::vector<std::string> routes;  // "ip ..." commands on the host
  std::vector<std::string> server;  // pcpsim's addresses on the router
  std::vector<std::string> pcpc;    // the arguments of pcpc map
  std::string list;                 // a server list naming this address, written first
  std::string first;                // the first line (without the time stamp); "" = not a router line
  std::string active;               // the internal endpoint that becomes active; "" = exits 1
  std::string error;                // the message on exit 1
};

class PcpcDiscovery : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    unlink("/var/tmp/pcpserver");  // the test's own /var/tmp
  }
};

TEST_P(PcpcDiscovery, FindsTheDefaultRouter) {
  const Case &c = GetParam();
  Topology net;
  ASSERT_TRUE(net.ok());
  for (const auto &r : c.routes) ASSERT_TRUE(net.in(net.host(), r)) << r;
  std::vector<std::string> sim_args = {"--json", "--lifetime", "600"};
  for (const auto &a : c.server) {
    sim_args.push_back("--listen");
    sim_args.push_back(a);
  }
  Child sim(kIp, net.exec_args(net.router(), pcpsim_path(), sim_args));
  for (size_t i = 0; i < c.server.size(); i++)
    ASSERT_TRUE(sim.wait_json([](const Json &j) { return j.text("event") == "listening"; })) << sim.errors();
  if (!c.list.empty()) {
    Child set(kIp, net.exec_args(net.host(), pcpc_path(), {"server", "set", c.list}));
    set.wait_exit();  // no bus here to announce it on; the file is written
  }
  std::vector<std::string> args = {"map", "--once"};
  args.insert(args.end(), c.pcpc.begin(), c.pcpc.end());
  Child pcpc(kIp, net.exec_args(net.host(), pcpc_path(), args));
  int rc = pcpc.wait_exit(20000);
  const auto &lines = pcpc.lines();
  if (c.active.empty()) {
    EXPECT_EQ(rc, 1) << pcpc.output() << pcpc.errors();
    EXPECT_EQ(pcpc.errors(), "pcpc: no PCP server: " + c.error +
                                 "; give one with -s ADDR or write the server list with 'pcpc server set ADDR'\n");
    EXPECT_TRUE(lines.empty()) << pcpc.output();
    return;
  }
  ASSERT_EQ(rc, 0) << pcpc.output() << pcpc.errors();
  ASSERT_FALSE(lines.empty());
  if (!c.first.empty()) {
    EXPECT_EQ(text_of(lines[0]), c.first) << pcpc.output();
  } else {
    EXPECT_FALSE(contains(pcpc.output(), "default router")) << pcpc.output();
  }
  EXPECT_TRUE(contains(pcpc.output(), "MAP tcp " + c.active + ": active ")) << pcpc.output();
}

const std::string kLinkLocal = "the IPv6 default router fe80::1 (zvh" + std::to_string(getpid()) +
                               ") is known only by its link-local address, which pcpc cannot use as PCP server; "
                               "give a global address of it with -s";

INSTANTIATE_TEST_SUITE_P(
    Routes, PcpcDiscovery,
    testing::Values(Case{"ipv4",
                         {"ip route add default via 10.18.0.1"},
                         {"10.18.0.1"},
                         {"tcp:8080"},
                         "",
                         "using the default router 10.18.0.1 as PCP server",
                         "10.18.0.2:8080",
                         ""},
                    Case{"lowest_metric",
                         {"ip route add default via 10.18.0.1 metric 300",
                          "ip route add default via 10.18.0.3 metric 100"},
                         {"10.18.0.3"},
                         {"tcp:8081"},
                         "",
                         "using the default router 10.18.0.3 as PCP server",
                         "10.18.0.2:8081",
                         ""},
                    Case{"other_table_ignored",
                         {"ip route add default via 10.18.0.3 table 100", "ip route add default via 10.18.0.1"},
                         {"10.18.0.1"},
                         {"tcp:8082"},
                         "",
                         "using the default router 10.18.0.1 as PCP server",
                         "10.18.0.2:8082",
                         ""},
                    Case{"ipv6_mapping",
                         {"ip route add default via 10.18.0.1", "ip -6 route add default via 2001:db8:18::1"},
                         {"2001:db8:18::1"},
                         {"-i", "2001:db8:18::2", "tcp:8083"},
                         "",
                         "using the default router 2001:db8:18::1 as PCP server",
                         "[2001:db8:18::2]:8083",
                         ""},
                    Case{"ipv6_only_host",
                         {"ip -6 route add default via 2001:db8:18::1"},
                         {"2001:db8:18::1"},
                         {"tcp:8084"},
                         "",
                         "using the default router 2001:db8:18::1 as PCP server",
                         "[2001:db8:18::2]:8084",
                         ""},
                    Case{"server_option_first",
                         {"ip route add default via 10.18.0.1"},
                         {"10.18.0.3"},
                         {"-s", "10.18.0.3", "tcp:8085"},
                         "",
                         "",
                         "10.18.0.2:8085",
                         ""},
                    Case{"server_list_first",
                         {"ip route add default via 10.18.0.1"},
                         {"10.18.0.3"},
                         {"tcp:8086"},
                         "10.18.0.3",
                         "",
                         "10.18.0.2:8086",
                         ""},
                    Case{"no_default_route",
                         {},
                         {},
                         {"tcp:8087"},
                         "",
                         "",
                         "",
                         "no IPv4 or IPv6 default route with a gateway in the main routing table"},
                    Case{"device_route_only",
                         {"ip route add default dev DEV"},
                         {},
                         {"tcp:8088"},
                         "",
                         "",
                         "",
                         "no IPv4 or IPv6 default route with a gateway in the main routing table"},
                    Case{"ipv6_wanted_ipv4_there",
                         {"ip route add default via 10.18.0.1"},
                         {},
                         {"-i", "2001:db8:18::2", "tcp:8089"},
                         "",
                         "",
                         "",
                         "no IPv6 default route with a gateway in the main routing table"},
                    Case{"ipv6_link_local_router",
                         {"ip -6 route add default via fe80::1 dev DEV"},
                         {},
                         {"-i", "2001:db8:18::2", "tcp:8090"},
                         "",
                         "",
                         "",
                         kLinkLocal}),
    [](const testing::TestParamInfo<Case> &tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace pcpctest
