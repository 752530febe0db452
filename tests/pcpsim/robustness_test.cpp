// No input makes pcpsim misbehave: random datagrams and damaged versions of
// valid requests go through the parser and the engine (under ASan in the
// sanitizer build), and every answer stays a well-formed PCP response.
#include <gtest/gtest.h>

#include <random>

#include "engine_fixture.h"
#include "pcpsim/engine/event_format.h"

namespace pcpsim_test {
namespace {

class PcpsimRobustness : public EngineTest {
 protected:
  void check_output() {
    for (const auto &d : out.sends) {
      ASSERT_GE(d.bytes.size(), 24u);
      ASSERT_LE(d.bytes.size(), 1100u);
      EXPECT_EQ(d.bytes[0], 2);
      EXPECT_NE(d.bytes[1] & 0x80, 0);
      pcpsim::Response r = pcpsim::parse_response(d.bytes);
      EXPECT_TRUE(r.has_header);
    }
    for (const auto &e : out.events) {
      (void)pcpsim::format_text(e, now);
      (void)pcpsim::format_json(e, now);
    }
  }
  std::mt19937 rng{12345};
};

TEST_F(PcpsimRobustness, RandomDatagrams) {
  std::uniform_int_distribution<int> len(0, 1200), byte(0, 255);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> b(static_cast<size_t>(len(rng)));
    for (auto &x : b) x = static_cast<uint8_t>(byte(rng));
    if (b.size() > 1 && i % 2 == 0) b[0] = 2, b[1] &= 0x03;  // mostly plausible headers
    if (b.size() >= 24 && i % 4 == 0) std::copy(client.addr.begin(), client.addr.end(), b.begin() + 8);
    out = engine->receive(b, client, local, now);
    check_output();
  }
}

TEST_F(PcpsimRobustness, DamagedValidRequests) {
  const std::vector<std::vector<uint8_t>> seeds = {
      map()
          .third_party(v4(192, 0, 2, 20))
          .prefer_failure()
          .filter(120, 1, v4(198, 51, 100, 0))
          .description("hello")
          .port_set(4, 8080, true)
          .bytes(),
      peer().description("sip").bytes(),
      RequestBuilder::announce().bytes(),
  };
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 6000; ++i) {
    std::vector<uint8_t> b = seeds[static_cast<size_t>(i) % seeds.size()];
    switch (i % 4) {
      case 0:  // flip some bytes
        for (int k = 0; k < 3; ++k) b[static_cast<size_t>(byte(rng)) % b.size()] = static_cast<uint8_t>(byte(rng));
        break;
      case 1:  // cut
        b.resize(static_cast<size_t>(byte(rng)) % (b.size() + 1));
        break;
      case 2:  // grow an option length
        if (b.size() > 63) b[62 + static_cast<size_t>(byte(rng)) % 4] = static_cast<uint8_t>(byte(rng));
        break;
      default:  // append garbage
        for (int k = byte(rng) % 40; k > 0; --k) b.push_back(static_cast<uint8_t>(byte(rng)));
        break;
    }
    out = engine->receive(b, client, local, now);
    check_output();
    if (i % 500 == 0) {
      advance(400);
      out = engine->tick(now);
    }
  }
}

}  // namespace
}  // namespace pcpsim_test
