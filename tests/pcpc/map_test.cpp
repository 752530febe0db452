// pcpc map and peer end to end against pcpsim (127.71.0.1x): the event
// lines of a mapping's life, the JSON objects, deletion on a signal, a
// server restart, and pcpc ending by itself when no mapping is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "child.h"

namespace pcpctest {
namespace {

using Lines = std::vector<std::string>;

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

TEST(PcpcMap, ActivatesRenewsAndDeletesOnSigint) {
  Pcpsim sim("127.71.0.10", {"--lifetime", "4"});
  Child pcpc(pcpc_path(), {"map", "-s", "127.71.0.10", "tcp:8080", "udp:5060"});
  ASSERT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8080: activating")) << pcpc.output();
  ASSERT_TRUE(pcpc.wait_line("MAP udp 127.0.0.1:5060: activating")) << pcpc.output();
  auto tcp = pcpc.wait_line("MAP tcp 127.0.0.1:8080: active");
  ASSERT_TRUE(tcp) << pcpc.output();
  // The external endpoint, the granted lifetime, half of it to the renewal.
  EXPECT_TRUE(contains(*tcp, "active 203.0.113.1:8080, lifetime 4 s, renewing in 2 s")) << *tcp;
  ASSERT_TRUE(pcpc.wait_line("MAP udp 127.0.0.1:5060: active 203.0.113.1:5060")) << pcpc.output();

  // The renewal comes at half the lifetime; pcpsim sees the same nonce.
  ASSERT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8080: renewing", 2 * kWaitMs)) << pcpc.output();
  auto renewed = pcpc.wait_line("MAP tcp 127.0.0.1:8080: active");
  ASSERT_TRUE(renewed) << pcpc.output();
  EXPECT_TRUE(contains(*renewed, "renewed")) << *renewed;
  ASSERT_TRUE(sim.wait_event(
      "mapping", [](const Json &j) { return j.text("action") == "renewed"; }, kWaitMs, true));

  pcpc.signal(SIGINT);
  ASSERT_TRUE(pcpc.wait_line("interrupted: deleting every mapping")) << pcpc.output();
  EXPECT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8080: deleted (ok)")) << pcpc.output();
  EXPECT_EQ(pcpc.wait_exit(5000), 0) << pcpc.output();
  // Both removals reached the server as lifetime-0 requests.
  for (const char *proto : {"6", "17"}) {
    EXPECT_TRUE(sim.wait_event(
        "mapping",
        [&](const Json &j) { return j.text("action") == "deleted" && j.number("protocol") == std::stoi(proto); },
        kWaitMs, true))
        << "protocol " << proto;
  }
}

TEST(PcpcMap, JsonObjectsCarryTheFields) {
  Pcpsim sim("127.71.0.11", {"--lifetime", "4"});
  Child pcpc(pcpc_path(), {"map", "--json", "-s", "127.71.0.11", "-l", "60", "tcp:8081"});
  auto is = [](const char *event) { return [event](const Json &j) { return j.text("event") == event; }; };
  auto activating = pcpc.wait_json(is("activating"));
  ASSERT_TRUE(activating) << pcpc.output();
  auto active = pcpc.wait_json(is("active"));
  ASSERT_TRUE(active) << pcpc.output();
  ASSERT_TRUE(pcpc.wait_json(is("renewing"), 4000)) << pcpc.output();
  ASSERT_TRUE(pcpc.wait_json(is("active"))) << pcpc.output();
  pcpc.signal(SIGTERM);
  auto deleted = pcpc.wait_json(is("deleted"));
  ASSERT_TRUE(deleted) << pcpc.output();
  EXPECT_EQ(pcpc.wait_exit(), 0);

  // Every line is one JSON object with the fields scripts read.
  for (const auto &line : pcpc.lines()) {
    auto j = Json::parse(line);
    ASSERT_TRUE(j && j->type == Json::kObject) << line;
    if (j->text("event") == "note") continue;
    for (const char *key : {"t", "event", "opcode", "protocol", "internal", "external", "lifetime", "renew_in", "state",
                            "result", "result_code"})
      EXPECT_TRUE(j->has(key)) << key << " missing in " << line;
  }
  EXPECT_EQ(activating->text("opcode"), "MAP");
  EXPECT_EQ(activating->text("protocol"), "tcp");
  EXPECT_EQ(activating->text("internal"), "127.0.0.1:8081");
  EXPECT_TRUE(activating->is_null("external"));
  EXPECT_TRUE(activating->is_null("result_code"));
  EXPECT_EQ(active->text("state"), "active");
  EXPECT_EQ(active->text("external"), "203.0.113.1:8081");
  EXPECT_EQ(active->number("lifetime"), 4);
  EXPECT_EQ(active->number("renew_in"), 2);
  EXPECT_EQ(active->text("result"), "ok");
  EXPECT_EQ(active->text("result_code"), "SUCCESS");
  EXPECT_GE(active->number("t"), 0);
  EXPECT_EQ(deleted->text("state"), "deleted");
  EXPECT_EQ(deleted->text("result"), "ok");
}

TEST(PcpcMap, PeerMappingLinesNameTheRemote) {
  Pcpsim sim("127.71.0.12", {"--lifetime", "30"});
  Child pcpc(pcpc_path(), {"peer", "-s", "127.71.0.12", "udp:5062", "198.51.100.9:5070"});
  auto active = pcpc.wait_line("PEER udp 127.0.0.1:5062 -> 198.51.100.9:5070: active 203.0.113.1:");
  ASSERT_TRUE(active) << pcpc.output();
  EXPECT_TRUE(contains(*active, "lifetime 30 s")) << *active;
  pcpc.signal(SIGINT);
  EXPECT_TRUE(pcpc.wait_line("PEER udp 127.0.0.1:5062 -> 198.51.100.9:5070: deleted (ok)")) << pcpc.output();
  EXPECT_EQ(pcpc.wait_exit(), 0);
}

// A renewal answered with something new (here the server starts adding
// its prefix-length option) is a change.
TEST(PcpcMap, ChangedAnswerIsReported) {
  Pcpsim sim("127.71.0.9", {"--lifetime", "4", "--stdin"});
  Child pcpc(pcpc_path(), {"map", "-s", "127.71.0.9", "tcp:8079"});
  ASSERT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8079: active")) << pcpc.output();
  sim.proc().write_stdin("prefixlen 24\n");
  auto changed = pcpc.wait_line("MAP tcp 127.0.0.1:8079: changed", 2 * kWaitMs);
  ASSERT_TRUE(changed) << pcpc.output();
  EXPECT_TRUE(contains(*changed, "changed 203.0.113.1:8079, lifetime 4 s, renewing in 2 s")) << *changed;
  pcpc.signal(SIGINT);
  EXPECT_EQ(pcpc.wait_exit(), 0);
}

// A restart makes the server forget every mapping; its ANNOUNCE (epoch 0)
// makes pcpc send again long before the next renewal, and the server grants
// the same external endpoint again.
TEST(PcpcMap, ServerRestartIsRecovered) {
  // A server up for a while: its restart to epoch 0 is outside the epoch
  // check's slack at once.
  Pcpsim sim("127.71.0.13", {"--lifetime", "60", "--epoch", "1000"});
  Child pcpc(pcpc_path(), {"map", "-s", "127.71.0.13", "tcp:8083"});
  ASSERT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8083: active")) << pcpc.output();
  sim.proc().signal(SIGUSR1);
  ASSERT_TRUE(sim.wait_event("restart"));
  // The reaction comes 0.1 to 5 s after the ANNOUNCE (its timing is tested
  // on the manual clock); here only that it comes, with the same external
  // endpoint. A refresh that changes nothing may give pcpc no new line.
  auto again = sim.wait_event(
      "mapping", [](const Json &j) { return j.text("action") == "created" && j.text("internal") == "127.0.0.1:8083"; },
      30000);
  ASSERT_TRUE(again) << sim.proc().output();
  EXPECT_TRUE(contains(again->text("external"), "203.0.113.1:8083")) << sim.proc().output();
  pcpc.signal(SIGINT);
  EXPECT_EQ(pcpc.wait_exit(), 0);
}

// Without an answer to the removal pcpc waits at most 5 s; a second signal
// ends it at once.
TEST(PcpcMap, UnansweredRemovalWaitsFiveSecondsOrASecondSignal) {
  for (bool second_signal : {true, false}) {
    SCOPED_TRACE(second_signal ? "second signal" : "one signal");
    std::string addr = second_signal ? "127.71.0.14" : "127.71.0.15";
    Pcpsim sim(addr, {"--lifetime", "60"});
    Child pcpc(pcpc_path(), {"map", "-s", addr, "tcp:8084"});
    ASSERT_TRUE(pcpc.wait_line(": active")) << pcpc.output();
    sim.proc().signal(SIGSTOP);  // the server stops answering
    auto t0 = std::chrono::steady_clock::now();
    pcpc.signal(SIGINT);
    ASSERT_TRUE(pcpc.wait_line("interrupted")) << pcpc.output();
    // The upper bounds leave a loaded machine room and still tell "at
    // once" from the 5 s, and the 5 s from waiting on.
    if (second_signal) {
      pcpc.signal(SIGINT);
      EXPECT_EQ(pcpc.wait_exit(4000), 128 + SIGINT);
    } else {
      EXPECT_EQ(pcpc.wait_exit(15000), 0) << pcpc.output();
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_GE(took, std::chrono::milliseconds(4500));
      EXPECT_LE(took, std::chrono::milliseconds(12000));
    }
    sim.proc().signal(SIGCONT);
  }
}

// A mapping that ends for good is reported and the others keep running;
// pcpc ends by itself when none is left: 0 after wanted lifetimes, 1 after
// an error.
TEST(PcpcMap, EndsByItselfWhenNoMappingIsLeft) {
  {
    SCOPED_TRACE("wanted lifetime over");
    Pcpsim sim("127.71.0.16", {"--lifetime", "4"});
    Child pcpc(pcpc_path(), {"map", "-s", "127.71.0.16", "-l", "2", "tcp:8086"});
    ASSERT_TRUE(pcpc.wait_line(": active")) << pcpc.output();
    EXPECT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8086: deleted (lifetime exceeded)", 4000)) << pcpc.output();
    EXPECT_EQ(pcpc.wait_exit(), 0) << pcpc.output();
  }
  {
    SCOPED_TRACE("one of two refused for good");
    Pcpsim sim("127.71.0.17", {"--lifetime", "30", "--result-once", "MALFORMED_OPTION"});
    Child pcpc(pcpc_path(), {"map", "-s", "127.71.0.17", "tcp:8087", "tcp:8088"});
    auto gave_up = pcpc.wait_line("MAP tcp 127.0.0.1:8087: error");
    ASSERT_TRUE(gave_up) << pcpc.output();
    EXPECT_TRUE(contains(*gave_up, "error result \"error\" code MALFORMED_OPTION, gave up")) << *gave_up;
    EXPECT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8087: deleted (error)")) << pcpc.output();
    EXPECT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8088: active")) << pcpc.output();
    EXPECT_TRUE(pcpc.running()) << "the other mapping keeps pcpc running";
    pcpc.signal(SIGINT);
    EXPECT_EQ(pcpc.wait_exit(), 0) << pcpc.output();
  }
  {
    SCOPED_TRACE("the only one refused for good");
    Pcpsim sim("127.71.0.18", {"--result", "UNSUPP_PROTOCOL"});
    Child pcpc(pcpc_path(), {"map", "-s", "127.71.0.18", "tcp:8089"});
    EXPECT_TRUE(pcpc.wait_line("deleted (error)")) << pcpc.output();
    EXPECT_EQ(pcpc.wait_exit(), 1) << pcpc.output();
  }
}

// A short-term refusal keeps the mapping: pcpc says it retries, the retry
// comes no earlier than the refusal's lifetime (not with the reaction to
// the server's first epoch), and it is active as soon as the server grants
// it.
TEST(PcpcMap, ShortTermErrorRetriesUntilGranted) {
  // No announcement at the server's start: one that a loaded machine
  // delivers after the error answer rightly lets the item try again early.
  Pcpsim sim("127.71.0.19",
             {"--lifetime", "30", "--result-once", "NO_RESOURCES", "--error-lifetime", "6", "--no-multicast"});
  Child pcpc(pcpc_path(), {"map", "-s", "127.71.0.19", "tcp:8090"});
  auto error = pcpc.wait_line("MAP tcp 127.0.0.1:8090: error");
  ASSERT_TRUE(error) << pcpc.output();
  EXPECT_TRUE(contains(*error, "error result \"error\" code NO_RESOURCES, retrying")) << *error;
  EXPECT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8090: active 203.0.113.1:8090", 12000)) << pcpc.output();
  auto for_8090 = [](const Json &j) { return j.number("internal_port") == 8090; };
  auto refused = sim.wait_event("request", for_8090, kWaitMs, true);
  ASSERT_TRUE(refused) << sim.proc().output();
  const double refused_t = refused->number("t");
  auto retried = sim.wait_event(
      "request", [&](const Json &j) { return for_8090(j) && j.number("t") > refused_t; }, kWaitMs, true);
  ASSERT_TRUE(retried) << sim.proc().output();
  // Later than the reaction to the first epoch (at most 5 s) could be.
  EXPECT_GE(retried->number("t") - refused_t, 6.0) << sim.proc().output();
  pcpc.signal(SIGINT);
  EXPECT_EQ(pcpc.wait_exit(), 0);
}

}  // namespace
}  // namespace pcpctest
