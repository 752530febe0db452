// pcpc and the library against the natsim binary across processes: a
// server list with a netlink line, the runtime's netlink client pointed
// at natsim by ZVRT_GENETLINK_STANDIN, the status records on a private
// bus. Each test gives natsim a netlink port of its own, so tests running
// in parallel in one network namespace never meet. Order and content
// are asserted; the waits are generous deadlines, not timing checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "pcpc/child.h"
#include "platform_svc/nlstandin.h"
#include "platform_svc/privbus.h"

namespace natsimtest {
namespace {

using pcpctest::Child;
using pcpctest::Json;
using pcpctest::kWaitMs;
using pcpctest::pcpc_path;

class Natsim {
 public:
  explicit Natsim(uint32_t port, const std::vector<std::string> &extra)
      : child_(NATSIM_BINARY, [&] {
          std::vector<std::string> a = {"--port", std::to_string(port), "--json", "--stdin"};
          a.insert(a.end(), extra.begin(), extra.end());
          return a;
        }()) {
    EXPECT_TRUE(event("listening")) << "natsim did not start: " << child_.errors();
  }
  Child &proc() { return child_; }
  std::optional<Json> event(
      const std::string &name, const std::function<bool(const Json &)> &pred = [](const Json &) { return true; },
      int timeout_ms = kWaitMs) {
    return child_.wait_json([&](const Json &j) { return j.text("event") == name && pred(j); }, timeout_ms);
  }
  std::optional<Json> mapping(const std::string &action, const std::string &internal, int timeout_ms = kWaitMs) {
    return event(
        "mapping", [&](const Json &j) { return j.text("action") == action && j.text("internal") == internal; },
        timeout_ms);
  }

 private:
  Child child_;
};

class NatsimPcpc : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << "no dbus-daemon";
    port_ = zvtest::NlStandin::unique_port();
    setenv("ZVRT_GENETLINK_STANDIN", std::to_string(port_).c_str(), 1);
  }
  void TearDown() override { unsetenv("ZVRT_GENETLINK_STANDIN"); }
  void server_netlink(const std::string &addr) {
    Child set(pcpc_path(), {"server", "netlink", addr});
    ASSERT_EQ(set.wait_exit(), 0) << set.errors();
  }
  static auto is(const char *event) {
    return [event](const Json &j) { return j.text("event") == event; };
  }

  zvtest::PrivateBus bus_;
  uint32_t port_ = 0;
};

TEST_F(NatsimPcpc, MapsRenewsAndDeletes) {
  Natsim nat(port_, {"--lifetime", "4"});
  server_netlink("192.168.1.1");
  Child map(pcpc_path(), {"map", "--json", "tcp:8080"});
  auto active = map.wait_json(is("active"));
  ASSERT_TRUE(active) << map.output() << map.errors();
  EXPECT_EQ(active->text("internal"), "192.168.1.1:8080");
  EXPECT_EQ(active->text("external"), "203.0.113.1:8080");
  EXPECT_EQ(active->number("lifetime"), 4);

  // natsim saw the lookup, the ANNOUNCE of the context and the MAP, in
  // that order, and created the mapping before it replied.
  ASSERT_TRUE(nat.event("lookup", [](const Json &j) { return j.text("family") == "pcp" && j.has("ok"); }));
  ASSERT_TRUE(nat.event("request", [](const Json &j) { return j.text("command") == "ANNOUNCE"; }));
  auto request = nat.event("request", [](const Json &j) { return j.text("command") == "MAP"; });
  ASSERT_TRUE(request);
  EXPECT_EQ(request->text("address"), "192.168.1.1");
  EXPECT_EQ(request->text("protocol"), "tcp");
  EXPECT_EQ(request->number("internal_port"), 8080);
  ASSERT_TRUE(nat.mapping("created", "192.168.1.1:8080"));
  ASSERT_TRUE(nat.event("reply", [](const Json &j) { return j.text("result_name") == "SUCCESS"; }));

  // The status record on the bus says the same.
  Child monitor(pcpc_path(), {"monitor", "--json"});
  auto status = monitor.wait_json([](const Json &j) {
    return j.text("event") == "status" && j.text("internal") == "192.168.1.1:8080" && j.text("state") == "active";
  });
  ASSERT_TRUE(status) << monitor.output() << monitor.errors();
  EXPECT_EQ(status->text("external"), "203.0.113.1:8080");
  EXPECT_EQ(status->text("program"), "pcpc");

  // Renewal at half the granted lifetime, with the same nonce.
  ASSERT_TRUE(map.wait_json(is("renewing"), 3 * kWaitMs)) << map.output();
  ASSERT_TRUE(map.wait_json(is("active"))) << map.output();
  auto renewed = nat.mapping("renewed", "192.168.1.1:8080");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->text("nonce"), request->text("nonce"));

  // SIGINT: the deletion reaches natsim, pcpc ends with 0, the record on
  // the bus goes to not_active.
  map.signal(SIGINT);
  ASSERT_TRUE(nat.mapping("deleted", "192.168.1.1:8080")) << nat.proc().output();
  EXPECT_EQ(map.wait_exit(), 0) << map.output();
  EXPECT_TRUE(monitor.wait_json(
      [](const Json &j) {
        return j.text("event") == "status" && j.text("internal") == "192.168.1.1:8080" &&
               j.text("state") == "not_active";
      },
      kWaitMs, true))
      << monitor.output();
  monitor.signal(SIGINT);
  EXPECT_EQ(monitor.wait_exit(), 0);
  nat.proc().write_stdin("quit\n");
  EXPECT_EQ(nat.proc().wait_exit(), 0);
}

// A restart forgets the mapping and announces epoch 0; the library hears
// the announcement and maps again long before its next renewal (the
// granted 120 s put that at about 60 s). A restart within a few seconds
// of the last reply is inside the epoch's slack (RFC 6887 section 8.5),
// so natsim's epoch is let grow to 4 first: announcements of the running
// epoch, which change nothing, show it.
TEST_F(NatsimPcpc, RestartRecoveredByTheAnnouncement) {
  Natsim nat(port_, {"--lifetime", "120"});
  server_netlink("192.168.1.1");
  Child map(pcpc_path(), {"map", "--json", "udp:5060"});
  ASSERT_TRUE(map.wait_json(is("active"))) << map.output() << map.errors();
  ASSERT_TRUE(nat.mapping("created", "192.168.1.1:5060"));
  bool grown = false;
  for (int i = 0; i < 20 && !grown; ++i) {
    nat.proc().write_stdin("announce\n");
    grown = nat.event(
                   "announce", [](const Json &j) { return j.number("epoch") >= 4; }, 1000)
                .has_value();
  }
  ASSERT_TRUE(grown) << nat.proc().output();
  nat.proc().write_stdin("restart\n");
  ASSERT_TRUE(nat.event("restart"));
  ASSERT_TRUE(nat.event("announce", [](const Json &j) { return j.number("epoch") == 0; }));
  ASSERT_TRUE(nat.mapping("created", "192.168.1.1:5060", 3 * kWaitMs)) << nat.proc().output();
  ASSERT_TRUE(nat.event("reply", [](const Json &j) { return j.text("result_name") == "SUCCESS"; }));
  map.signal(SIGINT);
  EXPECT_TRUE(nat.mapping("deleted", "192.168.1.1:5060"));
  EXPECT_EQ(map.wait_exit(), 0) << map.output();
}

// Another host's mapping (THIRD_PARTY as attribute 15), a filter, a port
// set, and an error result the library retries after.
TEST_F(NatsimPcpc, ThirdPartyFilterPortSetAndErrors) {
  Natsim nat(port_, {"--lifetime", "30", "--result-once", "NO_RESOURCES", "--error-lifetime", "1"});
  server_netlink("192.168.1.1");
  Child map(pcpc_path(),
            {"map", "--json", "-i", "192.168.1.2", "-f", "198.51.100.0/24", "-r", "4", "-x", ":7000", "udp:5000"});
  auto error = map.wait_json(is("error"));
  ASSERT_TRUE(error) << map.output() << map.errors();
  EXPECT_EQ(error->text("result_code"), "NO_RESOURCES");
  auto active = map.wait_json(is("active"), 3 * kWaitMs);
  ASSERT_TRUE(active) << map.output();
  EXPECT_EQ(active->text("external"), "203.0.113.1:7000-7003");
  auto created = nat.mapping("created", "192.168.1.2:5000");
  ASSERT_TRUE(created) << nat.proc().output();
  EXPECT_TRUE(created->get("third_party")->b);
  EXPECT_EQ(created->number("port_count"), 4);
  const Json *filters = created->get("filters");
  ASSERT_TRUE(filters && filters->items.size() == 1) << nat.proc().output();
  EXPECT_EQ(filters->items[0].text("address"), "198.51.100.0");
  EXPECT_EQ(filters->items[0].number("prefix_length"), 24);
  map.signal(SIGINT);
  EXPECT_TRUE(nat.mapping("deleted", "192.168.1.2:5000"));
  EXPECT_EQ(map.wait_exit(), 0) << map.output();
}

// Without natsim at the port, the context cannot register: pcpc says so
// and exits, and never talks to the kernel instead.
TEST_F(NatsimPcpc, NoNatsimNoMapping) {
  server_netlink("192.168.1.1");
  Child map(pcpc_path(), {"map", "-v", "--once", "tcp:8080"});
  const int rc = map.wait_exit(3 * kWaitMs);
  EXPECT_NE(rc, 0) << map.output();
  EXPECT_NE(map.errors().find("genetlink"), std::string::npos) << map.errors();
}

}  // namespace
}  // namespace natsimtest
