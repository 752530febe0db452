// The pcpsim engine beyond MAP: PEER, ANNOUNCE, the RFC 6887 error
// answers, restart and announcements, and the fault knobs.
#include <gtest/gtest.h>

#include <functional>

#include "engine_fixture.h"

namespace pcpsim_test {
namespace {

using namespace pcpsim;

class PcpsimEngine : public EngineTest {};

TEST_F(PcpsimEngine, PeerAnswerCarriesTheRemotePeer) {
  RequestBuilder b = peer();
  Response r = ask(b);
  ASSERT_EQ(answer.size(), 80u);
  EXPECT_EQ(answer[1], 0x82);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.lifetime, 3600u);
  EXPECT_EQ(get16(answer, 40), 5060);
  EXPECT_EQ(get16(answer, 42), 5060);  // assigned external port
  EXPECT_TRUE(std::equal(answer.begin() + 44, answer.begin() + 60, v4(203, 0, 113, 1).begin()));
  EXPECT_EQ(get16(answer, 60), 5060);  // remote peer port
  EXPECT_EQ(get16(answer, 62), 0);
  EXPECT_TRUE(std::equal(answer.begin() + 64, answer.end(), b.remote_addr.begin()));
  ASSERT_EQ(engine->mappings().size(), 1u);
  EXPECT_EQ(engine->mappings()[0].opcode, kOpPeer);
}

TEST_F(PcpsimEngine, PeerSharesTheExternalPortOfItsInternalEndpoint) {
  RequestBuilder m = map(1);
  m.protocol = 17;
  m.internal_port = 5060;
  m.suggested_port = 6000;
  ask(m);
  RequestBuilder p = peer(2);
  p.protocol = 17;
  EXPECT_EQ(ask(p).assigned_external_port, 6000);
  RequestBuilder second = peer(3);
  second.protocol = 17;
  second.remote_addr = v4(198, 51, 100, 8);
  EXPECT_EQ(ask(second).assigned_external_port, 6000);
  RequestBuilder stranger = peer(4, &client2);
  stranger.protocol = 17;
  stranger.suggested_port = 6000;
  EXPECT_EQ(ask(stranger, client2).assigned_external_port, 6001);
}

TEST_F(PcpsimEngine, PeerNoncesRenewalAndDeletion) {
  ask(peer(1));
  EXPECT_EQ(ask(peer(2)).result, kNotAuthorized);
  EXPECT_EQ(ask(peer(1)).result, kSuccess);
  EXPECT_EQ(mapping_actions(), std::vector<std::string>{"renewed"});
  RequestBuilder del = peer(1);
  del.lifetime = 0;
  Response r = ask(del);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.lifetime, 0u);
  EXPECT_TRUE(engine->mappings().empty());
}

TEST_F(PcpsimEngine, PeerOptionsAndChecks) {
  Response r = ask(peer(1).prefer_failure().description("sip"));
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_TRUE(r.options.prefer_failure);
  EXPECT_EQ(r.options.description, "sip");
  RequestBuilder all = peer(2);
  all.protocol = 0;
  EXPECT_EQ(ask(all).result, kMalformedRequest);
  EXPECT_EQ(ask(peer(3).third_party(client.addr)).result, kMalformedRequest);
  EXPECT_EQ(ask(peer(4).filter(128, 0, v4(198, 51, 100, 1))).result, kUnsuppOption);
}

TEST_F(PcpsimEngine, AnnounceRequestIsAnsweredWithTheEpoch) {
  advance(42);
  Response r = ask(RequestBuilder::announce());
  ASSERT_EQ(answer.size(), 24u);
  EXPECT_EQ(answer[1], 0x80);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.lifetime, 0u);
  EXPECT_EQ(r.epoch, 42u);
  EXPECT_TRUE(engine->mappings().empty());
}

// Error answers: which requests get which code, with which lifetime, and
// what of the request they copy.
struct ErrorCase {
  const char *name;
  std::function<std::vector<uint8_t>()> request;
  uint8_t result;
  uint32_t lifetime;
  size_t answer_length;
  bool keeps_address_bits;  // bytes 12 to 23 of the request kept (not parsed)
};

class PcpsimErrorAnswers : public EngineTest, public testing::WithParamInterface<ErrorCase> {};

void PrintTo(const ErrorCase &c, std::ostream *os) {
  *os << c.name;
}

TEST_P(PcpsimErrorAnswers, CopyTheRequestWithTheCode) {
  const ErrorCase &c = GetParam();
  request = c.request();
  advance(9);
  Response r = ask(request, client);
  EXPECT_EQ(r.result, c.result);
  EXPECT_EQ(r.lifetime, c.lifetime);
  EXPECT_EQ(r.epoch, 9u);
  ASSERT_EQ(answer.size(), c.answer_length);
  EXPECT_EQ(answer[0], 2);
  EXPECT_EQ(answer[1], 0x80 | (request[1] & 0x7f));
  EXPECT_EQ(answer[2], 0);
  for (size_t i = 12; i < 24; ++i) EXPECT_EQ(answer[i], c.keeps_address_bits ? request[i] : 0) << i;
  if (c.answer_length > 24) {
    EXPECT_TRUE(std::equal(answer.begin() + 24, answer.end(), request.begin() + 24));
  }
  EXPECT_TRUE(engine->mappings().empty());
}

std::vector<uint8_t> with(std::vector<uint8_t> b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}
std::vector<uint8_t> sized(std::vector<uint8_t> b, size_t n) {
  b.resize(n, 0);
  return b;
}

const ErrorCase kErrorCases[] = {
    {"version_1", [] { return with(RequestBuilder::map().bytes(), 0, 1); }, kUnsuppVersion, 1800, 24, true},
    {"version_0", [] { return with(RequestBuilder::map().bytes(), 0, 0); }, kUnsuppVersion, 1800, 24, true},
    {"too_long", [] { return sized(RequestBuilder::map().bytes(), 1104); }, kMalformedRequest, 1800, 1100, true},
    {"odd_length", [] { return sized(RequestBuilder::map().bytes(), 62); }, kMalformedRequest, 1800, 62, true},
    {"map_too_short", [] { return sized(RequestBuilder::map().bytes(), 56); }, kMalformedRequest, 1800, 56, true},
    {"unknown_opcode", [] { return with(RequestBuilder::map().bytes(), 1, 9); }, kUnsuppOpcode, 1800, 60, true},
    {"unknown_mandatory_option", [] { return RequestBuilder::map().option(77, {1}).bytes(); }, kUnsuppOption, 1800, 68,
     true},
    {"malformed_option",
     [] {
       return RequestBuilder::map().option(1, {1, 2}).bytes();
     },
     kMalformedOption, 1800, 68, true},
    {"address_mismatch", [] { return with(RequestBuilder::map().bytes(), 23, 99); }, kAddressMismatch, 1800, 60, false},
};

INSTANTIATE_TEST_SUITE_P(Table, PcpsimErrorAnswers, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

TEST_F(PcpsimEngine, SilentDropsAnswerNothing) {
  for (auto bytes : {std::vector<uint8_t>{2}, with(RequestBuilder::map().bytes(), 1, 0x81),
                     sized(RequestBuilder::map().bytes(), 20)}) {
    out = engine->receive(bytes, client, local, now);
    EXPECT_TRUE(out.sends.empty());
    EXPECT_EQ(count_events(EventKind::kRequest), 1u);
    EXPECT_EQ(count_events(EventKind::kDrop), 1u);
  }
  EXPECT_EQ(engine->stats().drops, 3u);
}

TEST_F(PcpsimEngine, AddressCheckCanBeSwitchedOff) {
  engine->knobs().address_check = false;
  EXPECT_EQ(ask(map(), client2).result, kSuccess);
  EXPECT_EQ(engine->mappings().at(0).internal_addr, client2.addr);  // the source, not the header
}

TEST_F(PcpsimEngine, RestartForgetsAndAnnouncesEpochZero) {
  ask(map());
  advance(30);
  out = engine->announce(now);
  ASSERT_EQ(out.sends.size(), 3u);  // 224.0.0.1, ff02::1, the known client
  EXPECT_EQ(parse_response(out.sends[0].bytes).epoch, 30u);

  advance(5);
  out = engine->restart(now);
  EXPECT_TRUE(engine->mappings().empty());
  EXPECT_EQ(count_events(EventKind::kRestart), 1u);
  ASSERT_EQ(out.sends.size(), 3u);
  EXPECT_EQ(out.sends[0].to, (Endpoint{v4(224, 0, 0, 1), 5350, 0}));
  EXPECT_EQ(out.sends[0].from.port, 0);  // every socket of the family
  EXPECT_EQ(out.sends[1].to, (Endpoint{v6("ff02::1"), 5350, 0}));
  EXPECT_EQ(out.sends[2].to, client);
  EXPECT_EQ(out.sends[2].from, local);
  for (const auto &d : out.sends) {
    ASSERT_EQ(d.bytes.size(), 24u);
    Response r = parse_response(d.bytes);
    EXPECT_EQ(d.bytes[1], 0x80);
    EXPECT_EQ(r.result, kSuccess);
    EXPECT_EQ(r.lifetime, 0u);
    EXPECT_EQ(r.epoch, 0u);
  }
  advance(3);
  EXPECT_EQ(ask(map()).epoch, 3u);
  EXPECT_EQ(mapping_actions(), std::vector<std::string>{"created"});
}

// The epoch can start at a given value (a server up for a while); a
// restart still begins at 0, so it is visible at once.
TEST_F(PcpsimEngine, EpochStartsAtItsKnobAndRestartsAtZero) {
  config.epoch_start = 1000;
  make();
  EXPECT_EQ(ask(map()).epoch, 1000u);
  advance(2);
  EXPECT_EQ(ask(RequestBuilder::announce()).epoch, 1002u);
  out = engine->restart(now);
  ASSERT_FALSE(out.sends.empty());
  EXPECT_EQ(parse_response(out.sends[0].bytes).epoch, 0u);
  advance(1);
  EXPECT_EQ(ask(map()).epoch, 1u);
}

// Every error answer carries the lifetime of the knob when it is set.
TEST_F(PcpsimEngine, ErrorLifetimeKnob) {
  engine->knobs().forced_result = kNoResources;
  EXPECT_EQ(ask(map()).lifetime, 30u);
  engine->knobs().error_lifetime = 7;
  EXPECT_EQ(ask(map()).lifetime, 7u);
  engine->knobs().forced_result = kUnsuppProtocol;
  EXPECT_EQ(ask(map()).lifetime, 7u);
  engine->knobs().error_lifetime.reset();
  EXPECT_EQ(ask(map()).lifetime, 1800u);
}

TEST_F(PcpsimEngine, AnnouncementsFollowTheirKnobs) {
  ask(map());
  engine->knobs().multicast_announce = false;
  out = engine->announce(now);
  ASSERT_EQ(out.sends.size(), 1u);
  EXPECT_EQ(out.sends[0].to, client);
  engine->knobs().unicast_announce = false;
  EXPECT_TRUE(engine->announce(now).sends.empty());
}

TEST_F(PcpsimEngine, KnownClientsAreBounded) {
  config.max_known_clients = 2;
  make();
  for (uint16_t p = 1; p <= 3; ++p) ask(map(static_cast<uint8_t>(p)), Endpoint{client.addr, p, 0});
  engine->knobs().multicast_announce = false;
  out = engine->announce(now);
  ASSERT_EQ(out.sends.size(), 2u);
  EXPECT_EQ(out.sends[0].to.port, 2);
  EXPECT_EQ(out.sends[1].to.port, 3);
}

TEST_F(PcpsimEngine, DropTheFirstRequests) {
  engine->knobs().drop_next = 2;
  for (int i = 0; i < 2; ++i) {
    out = engine->receive(map().bytes(), client, local, now);
    EXPECT_TRUE(out.sends.empty());
    EXPECT_EQ(count_events(EventKind::kDrop), 1u);
  }
  EXPECT_EQ(ask(map()).result, kSuccess);
}

TEST_F(PcpsimEngine, DropFractionIsRandomButRepeatable) {
  auto dropped = [&](double fraction, uint64_t seed) {
    config.seed = seed;
    make();
    engine->knobs().drop_fraction = fraction;
    std::vector<bool> pattern;
    for (int i = 0; i < 400; ++i) pattern.push_back(engine->receive(map().bytes(), client, local, now).sends.empty());
    return pattern;
  };
  auto count = [](const std::vector<bool> &p) { return std::count(p.begin(), p.end(), true); };
  EXPECT_EQ(count(dropped(0.0, 1)), 0);
  EXPECT_EQ(count(dropped(1.0, 1)), 400);
  std::vector<bool> half = dropped(0.5, 7);
  EXPECT_GT(count(half), 120);
  EXPECT_LT(count(half), 280);
  EXPECT_EQ(dropped(0.5, 7), half);
}

TEST_F(PcpsimEngine, ForcedResultAlwaysOnceOrCounted) {
  engine->knobs().forced_result = kNoResources;
  for (int i = 0; i < 3; ++i) {
    Response r = ask(map());
    EXPECT_EQ(r.result, kNoResources);
    EXPECT_EQ(r.lifetime, 30u);
  }
  EXPECT_TRUE(engine->mappings().empty());
  EXPECT_EQ(ask(RequestBuilder::announce()).result, kSuccess);  // not for ANNOUNCE

  engine->knobs().forced_result = kNotAuthorized;
  engine->knobs().forced_count = 2;
  EXPECT_EQ(ask(map()).result, kNotAuthorized);
  EXPECT_EQ(ask(peer()).result, kNotAuthorized);
  EXPECT_EQ(ask(map()).result, kSuccess);
  EXPECT_FALSE(engine->knobs().forced_result);

  engine->knobs().forced_result = kUnsuppVersion;
  engine->knobs().forced_count = 1;
  Response r = ask(map());
  EXPECT_EQ(r.result, kUnsuppVersion);
  EXPECT_EQ(answer.size(), 60u);  // a version 2 request: the whole copy
  EXPECT_EQ(ask(map()).result, kSuccess);
}

TEST_F(PcpsimEngine, KnobOptionsInAnswers) {
  engine->knobs().answer_prefix_length = 112;
  engine->knobs().answer_proxy_error_ignored = true;
  engine->knobs().answer_ifacenr = 7;
  Response r = ask(map().prefix_length(120));
  EXPECT_EQ(r.options.count(kOptPrefixLength), 1u);  // the knob's value replaces the echo
  EXPECT_EQ(r.options.prefix_length, 112);
  EXPECT_TRUE(r.options.proxy_error_ignored);
  EXPECT_EQ(r.options.used_ifacenr, 7);
  ASSERT_EQ(r.options.all.size(), 3u);
  EXPECT_EQ(r.options.all[2].data, (std::vector<uint8_t>{0, 7}));
  EXPECT_EQ(r.options.all[1].length, 0);

  r = ask(peer());
  EXPECT_FALSE(r.options.prefix_length);  // option 100 only in MAP answers
  EXPECT_TRUE(r.options.proxy_error_ignored);
  EXPECT_EQ(r.options.used_ifacenr, 7);

  RequestBuilder del = map();
  del.lifetime = 0;
  r = ask(del);
  EXPECT_TRUE(r.options.proxy_error_ignored);
}

TEST_F(PcpsimEngine, ErrorAnswersCarryNoKnobOptions) {
  engine->knobs().answer_proxy_error_ignored = true;
  ask(map(1));
  Response r = ask(map(2));
  EXPECT_EQ(r.result, kNotAuthorized);
  EXPECT_FALSE(r.options.proxy_error_ignored);
}

TEST_F(PcpsimEngine, StatsCountWhatHappened) {
  ask(map(1));
  ask(map(2));
  engine->knobs().drop_next = 1;
  engine->receive(map(1).bytes(), client, local, now);
  EXPECT_EQ(engine->stats().requests, 3u);
  EXPECT_EQ(engine->stats().answers, 2u);
  EXPECT_EQ(engine->stats().errors, 1u);
  EXPECT_EQ(engine->stats().drops, 1u);
}

}  // namespace
}  // namespace pcpsim_test
