// End to end against the pcpsim binary over loopback, in a network
// namespace of the test process: a service's TCP and UDP sockets bound to
// the any address get their mappings when activated and lose them
// (lifetime-0 requests with the mapping's nonce) on pcpcsock_close and on
// the socket layer closing the socket; the example service does the same
// as a process of its own, stopped with SIGINT. Waits have deadlines;
// nothing asserts how long a step took.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "csock_pcp/private_net.h"
#include "pcpc/child.h"

#ifndef EXAMPLE_BINARY
#error "EXAMPLE_BINARY must name the example service"
#endif

namespace {

using pcpctest::Child;
using pcpctest::Json;
using pcpctest::Pcpsim;

void write_serverlist(const std::string &text) {
  std::ofstream("/var/tmp/pcpserver.new", std::ios::trunc) << text;
  std::rename("/var/tmp/pcpserver.new", "/var/tmp/pcpserver");
}

// What the attachment callbacks told, per socket.
struct Seen {
  std::map<csock *, std::vector<std::string>> status;
};
Seen g_seen;

void on_status(csock *sk, pcpitem *item, pcpresult result) {
  inaddr ext{};
  uint16_t port = 0;
  std::string line = pcpresult2str(result);
  if (pcpc_item_get_external(item, &ext, &port) == 0)
    line += std::string(" ") + csock_inaddr2str(&ext, 0) + ":" + std::to_string(port);
  g_seen.status[sk].push_back(line);
}
void on_changed(csock *, pcpitem *) {}

uint16_t port_of(csock *sk) {
  inaddr a{};
  uint16_t port = 0;
  csock_getsockinaddr(sk, &a, &port);
  return port;
}

// pcpsim's mapping event of that action, protocol and internal port.
std::optional<Json> mapping(Pcpsim &sim, const std::string &action, int protocol, uint16_t port) {
  return sim.wait_event(
      "mapping",
      [&](const Json &j) {
        return j.text("action") == action && j.number("protocol") == protocol &&
               j.text("internal") == "127.0.0.1:" + std::to_string(port);
      },
      pcpctest::kWaitMs, true);
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!zvcsock::enter_private_net()) GTEST_SKIP() << "no network namespace of our own here";
    // No bus: status records go nowhere, the mappings work all the same.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/var/tmp/no-such-bus", 1);
    setenv("ZVRT_CMD_DIR", "/var/tmp/cmd", 1);
    g_seen = {};
  }
};

TEST_F(EndToEnd, SocketsOnTheAnyAddressAreMappedAndUnmapped) {
  Pcpsim sim("127.73.0.1", {"--lifetime", "30"});
  write_serverlist("127.73.0.1\n");
  ASSERT_EQ(libpcp_init(0), 0);
  csock_sockaddr any{};
  csock_sockaddr_set_family(&any, AF_INET);
  csock *tcp = csock_streamserver(&any, 0, nullptr, nullptr, nullptr);
  csock *udp = csock_dgramserver(&any, 2048, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tcp, nullptr);
  ASSERT_NE(udp, nullptr);
  const uint16_t tcp_port = port_of(tcp), udp_port = port_of(udp);
  ASSERT_EQ(pcpcsock_open_incoming(tcp, "web", 0, 0, on_status, on_changed), 0);
  ASSERT_EQ(pcpcsock_open_incoming(udp, "voip", 0, 0, on_status, on_changed), 0);
  ASSERT_EQ(pcpcsock_activate(tcp), 0);
  ASSERT_EQ(pcpcsock_activate(udp), 0);
  auto both_told = [](void *) { return g_seen.status.size() == 2 ? 1 : 0; };
  ASSERT_TRUE(zvrt_loop_run_until(both_told, nullptr, pcpctest::kWaitMs));
  EXPECT_EQ(g_seen.status[tcp], std::vector<std::string>{"ok 203.0.113.1:" + std::to_string(tcp_port)});
  EXPECT_EQ(g_seen.status[udp], std::vector<std::string>{"ok 203.0.113.1:" + std::to_string(udp_port)});

  auto tcp_made = mapping(sim, "created", 6, tcp_port);
  auto udp_made = mapping(sim, "created", 17, udp_port);
  ASSERT_TRUE(tcp_made && udp_made) << sim.proc().output();
  EXPECT_EQ(tcp_made->text("description"), "web");
  EXPECT_NE(tcp_made->text("nonce"), udp_made->text("nonce"));

  // pcpcsock_close removes the TCP mapping, under its nonce.
  ASSERT_EQ(pcpcsock_close(tcp), 0);
  auto tcp_gone = mapping(sim, "deleted", 6, tcp_port);
  ASSERT_TRUE(tcp_gone) << sim.proc().output();
  EXPECT_EQ(tcp_gone->text("nonce"), tcp_made->text("nonce"));
  // The socket layer closing the UDP socket removes the other.
  csock_close(udp, 0);
  auto udp_gone = mapping(sim, "deleted", 17, udp_port);
  ASSERT_TRUE(udp_gone) << sim.proc().output();
  EXPECT_EQ(udp_gone->text("nonce"), udp_made->text("nonce"));
  auto removal = sim.wait_event(
      "request", [&](const Json &j) { return j.number("lifetime") == 0 && j.number("internal_port") == udp_port; },
      pcpctest::kWaitMs, true);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->text("nonce"), udp_made->text("nonce"));

  ASSERT_TRUE(zvrt_loop_run_until([](void *) { return libpcp_all_items_gone(); }, nullptr, pcpctest::kWaitMs));
  EXPECT_EQ(g_seen.status[tcp].size(), 1u) << "nothing told after the close";
  csock_close(tcp, 0);
  libpcp_exit();
}

TEST_F(EndToEnd, TheExampleServicePrintsItsEndpointAndDeletesTheMappingOnSigint) {
  Pcpsim sim("127.73.0.2", {"--lifetime", "30"});
  write_serverlist("127.73.0.2\n");
  Child service(EXAMPLE_BINARY, {"0"});
  auto listening = service.wait_line("listening on TCP port ");
  ASSERT_TRUE(listening) << service.output() << service.errors();
  const std::string port = listening->substr(listening->rfind(' ') + 1);
  auto reachable = service.wait_line("reachable from outside at ");
  ASSERT_TRUE(reachable) << service.output() << service.errors();
  EXPECT_EQ(*reachable, "reachable from outside at 203.0.113.1:" + port);
  auto made = mapping(sim, "created", 6, static_cast<uint16_t>(std::stoi(port)));
  ASSERT_TRUE(made) << sim.proc().output();
  EXPECT_EQ(made->text("description"), "listen_service");

  service.signal(SIGINT);
  EXPECT_TRUE(service.wait_line("interrupted: deleting the mapping")) << service.output();
  EXPECT_TRUE(service.wait_line("mapping deleted")) << service.output();
  EXPECT_EQ(service.wait_exit(), 0) << service.errors();
  auto gone = mapping(sim, "deleted", 6, static_cast<uint16_t>(std::stoi(port)));
  ASSERT_TRUE(gone) << sim.proc().output();
  EXPECT_EQ(gone->text("nonce"), made->text("nonce"));
}

}  // namespace
