// The control commands of a running pcpsim, applied to the engine.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "pcpsim/engine/control.h"

namespace pcpsim_test {
namespace {

using pcpsim::ControlReply;
using pcpsim::run_control;

class PcpsimControl : public EngineTest {
 protected:
  ControlReply run(std::string_view line) { return run_control(*engine, line, now); }
};

TEST_F(PcpsimControl, KnobCommands) {
  const pcpsim::Knobs &k = engine->knobs();
  EXPECT_EQ(run("drop 3").text, "ok");
  EXPECT_EQ(k.drop_next, 3u);
  EXPECT_TRUE(run("drop-fraction 0.25").ok);
  EXPECT_EQ(k.drop_fraction, 0.25);
  EXPECT_TRUE(run("result NO_RESOURCES").ok);
  EXPECT_EQ(k.forced_result, pcpsim::kNoResources);
  EXPECT_EQ(k.forced_count, 0u);
  EXPECT_TRUE(run("result 2 1").ok);
  EXPECT_EQ(k.forced_result, pcpsim::kNotAuthorized);
  EXPECT_EQ(k.forced_count, 1u);
  EXPECT_TRUE(run("result off").ok);
  EXPECT_FALSE(k.forced_result);
  EXPECT_TRUE(run("lifetime 10").ok);
  EXPECT_EQ(k.min_lifetime, 10u);
  EXPECT_EQ(k.max_lifetime, 10u);
  EXPECT_TRUE(run("  lifetime\t30 600 ").ok);
  EXPECT_EQ(k.min_lifetime, 30u);
  EXPECT_EQ(k.max_lifetime, 600u);
  EXPECT_TRUE(run("prefixlen 120").ok);
  EXPECT_EQ(k.answer_prefix_length, 120);
  EXPECT_TRUE(run("prefixlen off").ok);
  EXPECT_FALSE(k.answer_prefix_length);
  EXPECT_TRUE(run("proxy-error-ignored on").ok);
  EXPECT_TRUE(k.answer_proxy_error_ignored);
  EXPECT_TRUE(run("ifacenr 65535").ok);
  EXPECT_EQ(k.answer_ifacenr, 65535);
  EXPECT_TRUE(run("address-check off").ok);
  EXPECT_FALSE(k.address_check);
}

TEST_F(PcpsimControl, BadCommandsAreRefusedAndChangeNothing) {
  for (const char *line : {"", "bogus", "drop", "drop -1", "drop x", "drop-fraction 1.5", "result SUCCESS", "result 0",
                           "result WHATEVER", "result 8 x", "lifetime 0", "lifetime 20 10", "prefixlen 256",
                           "prefixlen 129", "ifacenr 65536", "proxy-error-ignored yes", "restart now", "quit 1"}) {
    ControlReply r = run(line);
    EXPECT_FALSE(r.ok) << line;
    EXPECT_EQ(r.text.rfind("error: ", 0), 0u) << r.text;
    EXPECT_FALSE(r.quit);
  }
  const pcpsim::Knobs &k = engine->knobs();
  EXPECT_EQ(k.drop_next, 0u);
  EXPECT_EQ(k.drop_fraction, 0.0);
  EXPECT_FALSE(k.forced_result);
  EXPECT_EQ(k.min_lifetime, 120u);
  EXPECT_EQ(k.max_lifetime, 86400u);
}

TEST_F(PcpsimControl, RestartAndAnnounceSendAnnouncements) {
  ask(map());
  advance(10);
  ControlReply r = run("restart");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(engine->mappings().empty());
  EXPECT_EQ(r.output.sends.size(), 3u);
  EXPECT_EQ(engine->epoch(now), 0u);
  advance(4);
  r = run("announce");
  ASSERT_EQ(r.output.sends.size(), 3u);
  EXPECT_EQ(pcpsim::parse_response(r.output.sends[0].bytes).epoch, 4u);
}

TEST_F(PcpsimControl, MappingsAndStatus) {
  ask(map().description("web"));
  advance(100);
  ControlReply r = run("mappings");
  EXPECT_EQ(r.text,
            "MAP tcp 192.0.2.10:8080 -> 203.0.113.1:8080 lifetime 3600 description \"web\" nonce "
            "0102030405060708090a0b0c (3500 s left)\nok 1 mappings");
  r = run("status");
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')), "epoch 100, 1 mappings, 1 requests, 1 answers (0 errors), 0 dropped");
  EXPECT_EQ(r.text.substr(r.text.rfind('\n') + 1), "ok");
  r = run("help");
  EXPECT_NE(r.text.find("restart"), std::string::npos);
  EXPECT_TRUE(run("quit").quit);
}

}  // namespace
}  // namespace pcpsim_test
