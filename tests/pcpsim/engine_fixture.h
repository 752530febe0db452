// A pcpsim engine on a clock the test moves, with helpers to send it
// hand-built requests and read its answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pcpsim/engine/engine.h"
#include "pcpsim/engine/pcp_parse.h"
#include "request_builder.h"

namespace pcpsim_test {

using pcpsim::Endpoint;
using pcpsim::Engine;
using pcpsim::EventKind;
using pcpsim::Output;
using pcpsim::Response;

class EngineTest : public testing::Test {
 protected:
  void SetUp() override { make(); }
  // A new engine with `config`, started now.
  void make() { engine = std::make_unique<Engine>(config, now); }

  // Sends `bytes` from `from`; expects one answer back to it and returns it.
  Response ask(const std::vector<uint8_t> &bytes, const Endpoint &from) {
    out = engine->receive(bytes, from, local, now);
    EXPECT_EQ(out.sends.size(), 1u);
    if (out.sends.empty()) return Response{};
    EXPECT_EQ(out.sends[0].to, from);
    EXPECT_EQ(out.sends[0].from, local);
    answer = out.sends[0].bytes;
    return pcpsim::parse_response(answer);
  }
  Response ask(const RequestBuilder &b, const Endpoint &from) {
    request = b.bytes();
    return ask(request, from);
  }
  Response ask(const RequestBuilder &b) { return ask(b, client); }

  // A MAP or PEER request from `from` with the nonce of `seed`.
  RequestBuilder map(uint8_t seed = 1, const Endpoint *from = nullptr) {
    RequestBuilder b = RequestBuilder::map();
    b.client = (from ? *from : client).addr;
    b.nonce = nonce_of(seed);
    return b;
  }
  RequestBuilder peer(uint8_t seed = 1, const Endpoint *from = nullptr) {
    RequestBuilder b = RequestBuilder::peer();
    b.client = (from ? *from : client).addr;
    b.nonce = nonce_of(seed);
    return b;
  }

  void advance(uint64_t seconds) { now.sec += seconds; }

  // The texts of the mapping events of the last output ("created", ...).
  std::vector<std::string> mapping_actions() const {
    std::vector<std::string> actions;
    for (const auto &e : out.events)
      if (e.kind == EventKind::kMapping) actions.push_back(e.text);
    return actions;
  }
  size_t count_events(EventKind kind) const {
    size_t n = 0;
    for (const auto &e : out.events) n += e.kind == kind;
    return n;
  }

  pcpsim::Time now{5000, 250};
  pcpsim::Config config;
  std::unique_ptr<Engine> engine;
  Output out;                    // of the last call
  std::vector<uint8_t> request;  // last request sent by ask()
  std::vector<uint8_t> answer;   // last answer
  const Endpoint client{v4(192, 0, 2, 10), 40000, 0};
  const Endpoint client2{v4(192, 0, 2, 11), 40001, 0};
  const Endpoint client6{v6("2001:db8:2::10"), 40002, 0};
  const Endpoint local{v4(192, 0, 2, 1), 5351, 0};
};

}  // namespace pcpsim_test
