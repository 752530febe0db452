// pcpc monitor across processes on a private dbus-daemon: it starts with
// the mappings that other processes already hold and then shows each
// change, as text and as JSON.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "child.h"
#include "platform_svc/privbus.h"

namespace pcpctest {
namespace {

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

auto status_of(const std::string &internal, const std::string &state) {
  return [=](const Json &j) {
    return j.text("event") == "status" && j.text("internal") == internal && j.text("state") == state;
  };
}

class PcpcMonitor : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << "no dbus-daemon"; }
  zvtest::PrivateBus bus_;
};

// A mapping of pcpc's own context (-s) that exists before the monitor.
TEST_F(PcpcMonitor, StartsWithExistingMappingsThenShowsChanges) {
  Pcpsim sim("127.71.0.40", {"--lifetime", "30"});
  Child map(pcpc_path(), {"map", "-s", "127.71.0.40", "-d", "web", "--type", "HTTPS", "tcp:8140"});
  ASSERT_TRUE(map.wait_line(": active")) << map.output();

  Child monitor(pcpc_path(), {"monitor", "--json"});
  auto first = monitor.wait_json(status_of("127.0.0.1:8140", "active"));
  ASSERT_TRUE(first) << monitor.output() << monitor.errors();
  EXPECT_EQ(first->text("program"), "pcpc");
  EXPECT_GT(first->number("thread"), 0);
  EXPECT_EQ(first->text("opcode"), "MAP");
  EXPECT_EQ(first->text("protocol"), "tcp");
  EXPECT_EQ(first->text("external"), "203.0.113.1:8140");
  EXPECT_TRUE(first->is_null("lifetime"));  // wanted: no end
  EXPECT_TRUE(contains(first->text("detail"), "type HTTPS, desc \"web\"")) << first->text("detail");

  // A mapping that comes later, and the removal of the first. Its server
  // loses the first two requests (the context's ANNOUNCE and the MAP), so
  // that it is seen activating until the resend: an answer within the
  // moment its record waits to leave would make one "active" of both.
  Pcpsim losing("127.71.0.43", {"--lifetime", "30", "--drop", "2"});
  Child later(pcpc_path(), {"map", "-s", "127.71.0.43", "-l", "100", "udp:8141"});
  auto activating = monitor.wait_json(status_of("127.0.0.1:8141", "activating"), kWaitMs, true);
  EXPECT_TRUE(activating) << monitor.output();
  auto second = monitor.wait_json(status_of("127.0.0.1:8141", "active"), 3 * kWaitMs, true);
  ASSERT_TRUE(second) << monitor.output();
  EXPECT_EQ(second->number("lifetime"), 100);
  map.signal(SIGINT);
  EXPECT_EQ(map.wait_exit(), 0);
  EXPECT_TRUE(monitor.wait_json(status_of("127.0.0.1:8140", "not_active"), kWaitMs, true)) << monitor.output();

  monitor.signal(SIGINT);
  EXPECT_EQ(monitor.wait_exit(), 0);
  later.signal(SIGINT);
  EXPECT_EQ(later.wait_exit(), 0);
}

// A mapping of the server list's context, and an error, in text form.
TEST_F(PcpcMonitor, TextLinesNameProgramStateAndResult) {
  Child set(pcpc_path(), {"server", "set", "127.71.0.41"});
  ASSERT_EQ(set.wait_exit(), 0) << set.errors();
  Pcpsim sim("127.71.0.41", {"--lifetime", "30", "--result-once", "NO_RESOURCES", "--error-lifetime", "2"});
  Child map(pcpc_path(), {"map", "tcp:8142"});
  ASSERT_TRUE(map.wait_line(": error")) << map.output();
  ASSERT_TRUE(map.wait_line(": active", 8000)) << map.output();

  Child monitor(pcpc_path(), {"monitor"});
  auto line = monitor.wait_line("MAP tcp 127.0.0.1:8142: active 203.0.113.1:8142");
  ASSERT_TRUE(line) << monitor.output() << monitor.errors();
  EXPECT_TRUE(contains(*line, "] pcpc[")) << *line;
  sim.proc().signal(SIGUSR1);  // forgets the mapping
  // The refusal of the next request is an error record.
  Child refuse(pcpc_path(),
               {"map", "--once", "-s", "127.71.0.41", "-x", "198.51.100.1:1", "--prefer-failure", "tcp:8143"});
  EXPECT_EQ(refuse.wait_exit(), 1);
  auto error = monitor.wait_line("MAP tcp 127.0.0.1:8143: error");
  ASSERT_TRUE(error) << monitor.output();
  EXPECT_TRUE(contains(*error, "result \"error\" code CANNOT_PROVIDE_EXTERNAL")) << *error;
  map.signal(SIGINT);
  EXPECT_EQ(map.wait_exit(), 0);
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait_exit(), 0);
}

// A process killed with SIGKILL tells nobody that its mappings end; the
// monitor notices that the process is gone and shows them as ended.
TEST_F(PcpcMonitor, MappingsOfAKilledProcessAreShownEnded) {
  Pcpsim sim("127.71.0.42", {"--lifetime", "30"});
  Child map(pcpc_path(), {"map", "-s", "127.71.0.42", "tcp:8144"});
  ASSERT_TRUE(map.wait_line(": active")) << map.output();
  Child other(pcpc_path(), {"map", "-s", "127.71.0.42", "tcp:8145"});
  ASSERT_TRUE(other.wait_line(": active")) << other.output();
  Child monitor(pcpc_path(), {"monitor", "--json"});
  ASSERT_TRUE(monitor.wait_json(status_of("127.0.0.1:8144", "active"))) << monitor.output() << monitor.errors();
  ASSERT_TRUE(monitor.wait_json(status_of("127.0.0.1:8145", "active"), kWaitMs, true)) << monitor.output();
  map.signal(SIGKILL);
  EXPECT_EQ(map.wait_exit(), 128 + SIGKILL);
  auto ended = monitor.wait_json(status_of("127.0.0.1:8144", "not_active"), 30000, true);
  ASSERT_TRUE(ended) << monitor.output();
  EXPECT_EQ(ended->text("detail"), "process gone");
  EXPECT_EQ(ended->text("external"), "");
  // The other process's mapping is still shown as held.
  for (const std::string &line : monitor.lines())
    EXPECT_FALSE(contains(line, "127.0.0.1:8145") && contains(line, "not_active")) << line;
  monitor.signal(SIGINT);
  EXPECT_EQ(monitor.wait_exit(), 0);
  other.signal(SIGINT);
  EXPECT_EQ(other.wait_exit(), 0);
}

TEST(PcpcMonitorNoBus, ClearErrorWithoutABus) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zv-pcpc-test-bus", 1);
  Child monitor(pcpc_path(), {"monitor"});
  EXPECT_EQ(monitor.wait_exit(), 1);
  EXPECT_TRUE(contains(monitor.errors(), "no IPC bus at unix:path=/nonexistent/zv-pcpc-test-bus")) << monitor.errors();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace pcpctest
