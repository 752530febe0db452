// pcpsim's log lines: text for people, JSON objects for scripts.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "json_check.h"
#include "pcpsim/engine/event_format.h"

namespace pcpsim_test {
namespace {

using pcpsim::format_json;
using pcpsim::format_text;

class PcpsimFormat : public EngineTest {
 protected:
  pcpsim::Time origin{5000, 0};
  std::vector<std::string> text_lines() const {
    std::vector<std::string> lines;
    for (const auto &e : out.events) lines.push_back(format_text(e, origin));
    return lines;
  }
};

TEST_F(PcpsimFormat, TextLinesOfAMap) {
  ask(map().description("web"));
  EXPECT_EQ(text_lines(), (std::vector<std::string>{
                              "0.250 request from 192.0.2.10:40000: MAP lifetime 3600 client 192.0.2.10 nonce "
                              "0102030405060708090a0b0c tcp internal port 8080 suggested 0.0.0.0:0 "
                              "DESCRIPTION(\"web\")",
                              "0.250 mapping created: MAP tcp 192.0.2.10:8080 -> 203.0.113.1:8080 lifetime 3600 "
                              "description \"web\" nonce 0102030405060708090a0b0c",
                              "0.250 answer to 192.0.2.10:40000: MAP SUCCESS lifetime 3600 epoch 0 nonce "
                              "0102030405060708090a0b0c tcp internal port 8080 external 203.0.113.1:8080 "
                              "DESCRIPTION(\"web\")",
                          }));
}

TEST_F(PcpsimFormat, TextLinesOfRefusalsDropsAndAnnouncements) {
  ask(map(1));
  ask(map(2));
  EXPECT_EQ(text_lines().back(),
            "0.250 answer to 192.0.2.10:40000: MAP NOT_AUTHORIZED lifetime 3600 epoch 0 nonce "
            "02030405060708090a0b0c0d tcp internal port 8080 external 0.0.0.0:0 (held by another nonce "
            "(0102030405060708090a0b0c))");
  out = engine->receive(std::vector<uint8_t>{2}, client, local, now);
  EXPECT_EQ(text_lines().back(), "0.250 drop from 192.0.2.10:40000: shorter than 2 bytes");
  advance(2);
  out = engine->restart(now);
  std::vector<std::string> lines = text_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2.250 restart: 1 mappings forgotten, epoch 0");
  EXPECT_EQ(lines[1], "2.250 announce to 224.0.0.1:5350: epoch 0");
  EXPECT_EQ(lines[2], "2.250 announce to [ff02::1]:5350: epoch 0");
  EXPECT_EQ(lines[3], "2.250 announce to 192.0.2.10:40000: epoch 0");
}

TEST_F(PcpsimFormat, JsonLinesAreValidObjects) {
  engine->knobs().answer_ifacenr = 4;
  ask(map()
          .third_party(v4(192, 0, 2, 99))
          .filter(120, 80, v4(198, 51, 100, 0))
          .port_set(2, 8080, true)
          .description(std::string("bad \xff\x01 \"utf8\" caf\xc3\xa9", 16)));
  ask(peer());
  ask(map(9));
  engine->receive(std::vector<uint8_t>{2, 0, 0}, client, local, now);
  out.append(engine->restart(now));
  out.append(engine->tick(pcpsim::Time{99999, 0}));
  for (const auto &e : out.events) {
    std::string line = format_json(e, origin);
    EXPECT_TRUE(JsonCheck::valid(line)) << line;
    EXPECT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST_F(PcpsimFormat, JsonAnswerFields) {
  ask(map().description("x"));
  std::string line = format_json(out.events.back(), origin);
  EXPECT_EQ(line,
            "{\"t\":0.250,\"event\":\"answer\",\"peer\":\"192.0.2.10:40000\",\"length\":68,\"opcode\":\"MAP\","
            "\"result\":0,\"result_name\":\"SUCCESS\",\"lifetime\":3600,\"epoch\":0,\"nonce\":"
            "\"0102030405060708090a0b0c\",\"protocol\":6,\"internal_port\":8080,\"external\":\"203.0.113.1:8080\","
            "\"options\":[{\"code\":128,\"name\":\"DESCRIPTION\",\"length\":1,\"text\":\"x\"}]}");
}

TEST(PcpsimJsonString, EscapesWhatJsonCannotHold) {
  EXPECT_EQ(pcpsim::json_string("a\"\\b"), "\"a\\\"\\\\b\"");
  EXPECT_EQ(pcpsim::json_string(std::string("\n\x7f\xff", 3)), "\"\\u000a\\u007f\\u00ff\"");
  EXPECT_EQ(pcpsim::json_string("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(pcpsim::json_string("\xc3"), "\"\\u00c3\"");  // cut sequence
}

}  // namespace
}  // namespace pcpsim_test
