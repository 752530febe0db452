// MAP handling of the pcpsim engine: layout of the answer, lifetimes,
// external ports, nonces, deletion, expiry and the MAP options.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace pcpsim_test {
namespace {

using namespace pcpsim;  // result and option codes

class PcpsimMap : public EngineTest {};

TEST_F(PcpsimMap, MapAnswerIsExactOnTheWire) {
  Response r = ask(map());
  ASSERT_EQ(answer.size(), 60u);
  EXPECT_EQ(answer[0], 2);     // version
  EXPECT_EQ(answer[1], 0x81);  // R bit, MAP
  EXPECT_EQ(answer[2], 0);     // reserved
  EXPECT_EQ(answer[3], 0);     // SUCCESS
  EXPECT_EQ(get32(answer, 4), 3600u);
  EXPECT_EQ(get32(answer, 8), 0u);  // epoch: just started
  for (size_t i = 12; i < 24; ++i) EXPECT_EQ(answer[i], 0) << i;
  EXPECT_TRUE(std::equal(answer.begin() + 24, answer.begin() + 36, request.begin() + 24));  // nonce
  EXPECT_EQ(answer[36], 6);
  EXPECT_EQ(answer[37] | answer[38] | answer[39], 0);
  EXPECT_EQ(get16(answer, 40), 8080);
  EXPECT_EQ(get16(answer, 42), 8080);  // the internal port, kept
  EXPECT_TRUE(std::equal(answer.begin() + 44, answer.end(), v4(203, 0, 113, 1).begin()));
  EXPECT_TRUE(r.complete());
  ASSERT_EQ(engine->mappings().size(), 1u);
  EXPECT_EQ(mapping_actions(), std::vector<std::string>{"created"});
}

TEST_F(PcpsimMap, EpochCountsWholeSecondsSinceStart) {
  ask(map());
  EXPECT_EQ(ask(map()).epoch, 0u);
  now.ms = 999;
  EXPECT_EQ(ask(map()).epoch, 0u);
  advance(7);
  now.ms = 0;
  EXPECT_EQ(ask(map()).epoch, 7u);
  EXPECT_EQ(engine->epoch(now), 7u);
}

TEST_F(PcpsimMap, LifetimeIsClampedToMinAndMax) {
  struct Case {
    uint32_t min, max, requested, granted;
  };
  const Case cases[] = {
      {120, 86400, 1, 120},
      {120, 86400, 119, 120},
      {120, 86400, 120, 120},
      {120, 86400, 121, 121},
      {120, 86400, 86400, 86400},
      {120, 86400, 86401, 86400},
      {120, 86400, 0xffffffff, 86400},
      {10, 10, 3600, 10},
      {10, 10, 1, 10},
  };
  for (const Case &c : cases) {
    make();
    engine->knobs().min_lifetime = c.min;
    engine->knobs().max_lifetime = c.max;
    RequestBuilder b = map();
    b.lifetime = c.requested;
    EXPECT_EQ(ask(b).lifetime, c.granted) << c.requested << " in [" << c.min << ", " << c.max << "]";
    EXPECT_EQ(engine->mappings().at(0).expires, now.sec + c.granted);
  }
}

TEST_F(PcpsimMap, ExternalPortWalksUpFromTheSuggestion) {
  EXPECT_EQ(ask(map(1)).assigned_external_port, 8080);
  EXPECT_EQ(ask(map(2, &client2), client2).assigned_external_port, 8081);
  RequestBuilder third = map(3);
  third.client = v4(192, 0, 2, 12);
  third.suggested_port = 8080;
  EXPECT_EQ(ask(third, Endpoint{third.client, 1, 0}).assigned_external_port, 8082);
  RequestBuilder free = map(4);
  free.client = v4(192, 0, 2, 13);
  free.suggested_port = 9000;
  EXPECT_EQ(ask(free, Endpoint{free.client, 1, 0}).assigned_external_port, 9000);
  // Another protocol has ports of its own.
  RequestBuilder udp = map(5, &client2);
  udp.protocol = 17;
  EXPECT_EQ(ask(udp, client2).assigned_external_port, 8080);
}

TEST_F(PcpsimMap, PortBaseIsWhereAWalkWithoutSuggestionStarts) {
  config.port_base = 20000;
  make();
  EXPECT_EQ(ask(map(1)).assigned_external_port, 20000);
  EXPECT_EQ(ask(map(2, &client2), client2).assigned_external_port, 20001);
  RequestBuilder suggested = map(3);
  suggested.internal_port = 80;
  suggested.suggested_port = 443;
  EXPECT_EQ(ask(suggested).assigned_external_port, 443);
}

TEST_F(PcpsimMap, WalkWrapsAroundPast65535) {
  RequestBuilder top = map(1);
  top.internal_port = 65535;
  EXPECT_EQ(ask(top).assigned_external_port, 65535);
  RequestBuilder next = map(2, &client2);
  next.internal_port = 65535;
  EXPECT_EQ(ask(next, client2).assigned_external_port, 1024);
}

TEST_F(PcpsimMap, AllProtocolsAndPrefixMappingsHaveNoExternalPort) {
  RequestBuilder all = map();
  all.protocol = 0;
  all.internal_port = 1234;  // "MUST be ignored on reception"
  Response r = ask(all);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.assigned_external_port, 0);
  EXPECT_EQ(engine->mappings().at(0).internal_port, 0);

  RequestBuilder prefix = map(2, &client2);
  prefix.protocol = 0;
  prefix.internal_port = 0;
  prefix.prefix_length(120);
  r = ask(prefix, client2);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.assigned_external_port, 0);
  EXPECT_EQ(r.options.prefix_length, 120);
  EXPECT_EQ(engine->mappings().at(1).prefix_length, 120);
}

TEST_F(PcpsimMap, SameNonceRenewsAndKeepsThePort) {
  ask(map());
  advance(1000);
  RequestBuilder renew = map();
  renew.lifetime = 600;
  renew.suggested_port = 8080;
  Response r = ask(renew);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.lifetime, 600u);
  EXPECT_EQ(r.assigned_external_port, 8080);
  EXPECT_EQ(mapping_actions(), std::vector<std::string>{"renewed"});
  ASSERT_EQ(engine->mappings().size(), 1u);
  EXPECT_EQ(engine->mappings()[0].expires, now.sec + 600);
}

TEST_F(PcpsimMap, ForeignNonceIsNotAuthorizedWithTheRemainingLifetime) {
  ask(map(1));
  advance(100);
  for (uint32_t lifetime : {3600u, 0u}) {
    RequestBuilder other = map(9);
    other.lifetime = lifetime;
    Response r = ask(other);
    EXPECT_EQ(r.result, kNotAuthorized) << lifetime;
    EXPECT_EQ(r.lifetime, 3500u);
    // An error answer is the request with the header changed.
    ASSERT_EQ(answer.size(), request.size());
    EXPECT_TRUE(std::equal(answer.begin() + 24, answer.end(), request.begin() + 24));
    for (size_t i = 12; i < 24; ++i) EXPECT_EQ(answer[i], 0);
  }
  ASSERT_EQ(engine->mappings().size(), 1u);
  EXPECT_EQ(engine->mappings()[0].nonce, nonce_of(1));
}

TEST_F(PcpsimMap, SameNonceDeletes) {
  RequestBuilder create = map();
  create.suggested_port = 9999;
  ask(create);
  RequestBuilder del = map();
  del.lifetime = 0;
  Response r = ask(del);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.lifetime, 0u);
  EXPECT_EQ(r.assigned_external_port, 9999);  // what was deleted
  EXPECT_TRUE(engine->mappings().empty());
  EXPECT_EQ(mapping_actions(), std::vector<std::string>{"deleted"});
  // Deleting what is not there succeeds.
  r = ask(del);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.lifetime, 0u);
  EXPECT_TRUE(mapping_actions().empty());
}

TEST_F(PcpsimMap, InternalPortZeroDeletesTheClientsMappingsOfItsNonce) {
  ask(map(1));
  RequestBuilder udp = map(1);
  udp.protocol = 17;
  udp.internal_port = 5060;
  ask(udp);
  RequestBuilder other_nonce = map(2);
  other_nonce.internal_port = 22;
  ask(other_nonce);
  ask(map(3, &client2), client2);

  RequestBuilder tcp_all = map(1);
  tcp_all.lifetime = 0;
  tcp_all.internal_port = 0;
  ask(tcp_all);
  EXPECT_EQ(engine->mappings().size(), 3u);  // only tcp 8080 went

  RequestBuilder everything = map(1);
  everything.lifetime = 0;
  everything.protocol = 0;
  everything.internal_port = 0;
  ask(everything);
  ASSERT_EQ(engine->mappings().size(), 2u);  // nonce 2 and the other client stay
  EXPECT_EQ(engine->mappings()[0].internal_port, 22);
}

TEST_F(PcpsimMap, MappingsExpireAndFreeTheirPort) {
  RequestBuilder b = map(1);
  b.lifetime = 120;
  ask(b);
  advance(119);
  EXPECT_TRUE(engine->tick(now).events.empty());
  advance(1);
  out = engine->tick(now);
  EXPECT_EQ(mapping_actions(), std::vector<std::string>{"expired"});
  EXPECT_TRUE(engine->mappings().empty());
  // Gone: another nonce may take it now.
  EXPECT_EQ(ask(map(9)).result, kSuccess);
}

TEST_F(PcpsimMap, ThirdPartyMapsAnotherHost) {
  const Addr host = v4(192, 0, 2, 20);
  Response r = ask(map(1).third_party(host));
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.options.third_party, host);
  ASSERT_EQ(engine->mappings().size(), 1u);
  EXPECT_EQ(engine->mappings()[0].internal_addr, host);
  EXPECT_TRUE(engine->mappings()[0].third_party);
  // The same host and port asked by another client with another nonce.
  EXPECT_EQ(ask(map(2, &client2).third_party(host), client2).result, kNotAuthorized);
  // RFC 6887 13.1: THIRD_PARTY naming the sender is MALFORMED_REQUEST.
  EXPECT_EQ(ask(map(3).third_party(client.addr)).result, kMalformedRequest);
}

TEST_F(PcpsimMap, PreferFailureRefusesWhatCannotBeMet) {
  ask(map(1));  // holds 8080
  RequestBuilder taken = map(2, &client2).prefer_failure();
  taken.suggested_port = 8080;
  Response r = ask(taken, client2);
  EXPECT_EQ(r.result, kCannotProvideExternal);
  EXPECT_EQ(r.lifetime, 30u);  // a short lifetime error
  EXPECT_EQ(engine->mappings().size(), 1u);

  RequestBuilder foreign = map(3, &client2).prefer_failure();
  foreign.suggested_port = 7000;
  foreign.suggested_addr = v4(198, 51, 100, 1);
  EXPECT_EQ(ask(foreign, client2).result, kCannotProvideExternal);

  RequestBuilder ours = map(4, &client2).prefer_failure();
  ours.suggested_port = 7000;
  ours.suggested_addr = v4(203, 0, 113, 1);
  r = ask(ours, client2);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.assigned_external_port, 7000);
  EXPECT_TRUE(r.options.prefer_failure);  // processed, so echoed
}

TEST_F(PcpsimMap, WithoutPreferFailureAForeignAddressIsIgnored) {
  RequestBuilder b = map();
  b.suggested_addr = v4(198, 51, 100, 1);
  Response r = ask(b);
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.assigned_external_addr, v4(203, 0, 113, 1));
}

TEST_F(PcpsimMap, ExternalAddressFamilyFollowsSuggestionOrInternalAddress) {
  RequestBuilder six = map(1, &client6);
  six.suggested_addr = Addr{};
  EXPECT_EQ(ask(six, client6).assigned_external_addr, v6("2001:db8::1"));
  RequestBuilder six_to_four = map(2, &client6);
  six_to_four.suggested_addr = v4(203, 0, 113, 1);
  EXPECT_EQ(ask(six_to_four, client6).assigned_external_addr, v4(203, 0, 113, 1));
  RequestBuilder four = map(3);
  four.suggested_addr = Addr{};  // "::" from an IPv4 client: no preference
  EXPECT_EQ(ask(four).assigned_external_addr, v4(203, 0, 113, 1));
}

TEST_F(PcpsimMap, FiltersAreKeptPerMapping) {
  const Addr a = v4(198, 51, 100, 1), b = v4(198, 51, 100, 2);
  Response r = ask(map().filter(128, 443, a).filter(128, 0, b).filter(128, 443, a));
  EXPECT_EQ(r.options.filters.size(), 3u);                 // echoed as sent
  ASSERT_EQ(engine->mappings().at(0).filters.size(), 2u);  // kept once each

  ask(map());  // no FILTER: unchanged
  EXPECT_EQ(engine->mappings().at(0).filters.size(), 2u);

  ask(map().filter(0, 0, Addr{}).filter(120, 0, v4(203, 0, 113, 0)));  // clear, then one
  ASSERT_EQ(engine->mappings().at(0).filters.size(), 1u);
  EXPECT_EQ(engine->mappings().at(0).filters[0].prefix_length, 120);

  ask(map().filter(0, 0, Addr{}));  // clear only
  EXPECT_TRUE(engine->mappings().at(0).filters.empty());
}

TEST_F(PcpsimMap, TooManyFiltersAreExcessiveRemotePeers) {
  config.max_filters = 2;
  make();
  RequestBuilder b = map();
  for (uint16_t p = 1; p <= 3; ++p) b.filter(128, p, v4(198, 51, 100, 1));
  EXPECT_EQ(ask(b).result, kExcessiveRemotePeers);
  EXPECT_TRUE(engine->mappings().empty());
}

TEST_F(PcpsimMap, DescriptionIsKeptAndShown) {
  Response r = ask(map().description("web server"));
  EXPECT_EQ(r.options.description, "web server");
  ASSERT_EQ(out.events.back().kind, EventKind::kAnswer);
  ask(map());  // without: kept
  EXPECT_EQ(engine->mappings().at(0).description, "web server");
  const Event *created = nullptr;
  for (const auto &e : out.events)
    if (e.kind == EventKind::kMapping) created = &e;
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->mapping->description, "web server");
  ask(map().description("renamed"));
  EXPECT_EQ(engine->mappings().at(0).description, "renamed");
}

TEST_F(PcpsimMap, PortSetGrantsABlockOfPorts) {
  Response r = ask(map(1).port_set(4, 8080, true));
  EXPECT_EQ(r.result, kSuccess);
  EXPECT_EQ(r.assigned_external_port, 8080);
  ASSERT_TRUE(r.options.port_set);
  EXPECT_EQ(r.options.port_set->size, 4);
  EXPECT_EQ(r.options.port_set->first_internal_port, 8080);
  EXPECT_TRUE(r.options.port_set->parity());
  EXPECT_EQ(engine->mappings().at(0).port_count, 4);

  // 8080 to 8083 are held: a suggestion inside the block walks past it.
  RequestBuilder inside = map(2, &client2);
  inside.suggested_port = 8082;
  EXPECT_EQ(ask(inside, client2).assigned_external_port, 8084);
  // An odd first port with parity gets an odd external port.
  RequestBuilder odd = map(3, &client2).port_set(2, 8081, true);
  odd.internal_port = 8081;
  EXPECT_EQ(ask(odd, client2).assigned_external_port, 8085);
}

TEST_F(PcpsimMap, PortSetIsCutToTheLargestSetGranted) {
  config.max_port_set = 2;
  make();
  Response r = ask(map().port_set(8, 8080, false));
  ASSERT_TRUE(r.options.port_set);
  EXPECT_EQ(r.options.port_set->size, 2);
  EXPECT_FALSE(r.options.port_set->parity());
  EXPECT_EQ(engine->mappings().at(0).port_count, 2);
}

TEST_F(PcpsimMap, PortSetMustStartAtTheInternalPort) {
  EXPECT_EQ(ask(map().port_set(4, 9000, false)).result, kMalformedOption);
  EXPECT_TRUE(engine->mappings().empty());
}

TEST_F(PcpsimMap, ManyFiltersWhoseAnswerWouldNotFitAreNoResources) {
  engine->knobs().answer_proxy_error_ignored = true;
  engine->knobs().answer_ifacenr = 3;
  RequestBuilder b = map();
  for (uint16_t p = 1; p <= 43; ++p) b.filter(128, p, v4(198, 51, 100, 1));
  ASSERT_EQ(b.bytes().size(), 60u + 43 * 24);
  Response r = ask(b);
  EXPECT_EQ(r.result, kNoResources);
  EXPECT_TRUE(engine->mappings().empty());  // an error changes nothing
}

TEST_F(PcpsimMap, AFullTableRefusesNewMappingsButRenewsHeldOnes) {
  config.max_mappings = 2;
  make();
  EXPECT_EQ(ask(map(1)).result, kSuccess);
  EXPECT_EQ(ask(map(2, &client2), client2).result, kSuccess);
  RequestBuilder third = map(3);
  third.internal_port = 22;
  EXPECT_EQ(ask(third).result, kNoResources);
  EXPECT_EQ(ask(map(1)).result, kSuccess);  // a renewal
  EXPECT_EQ(engine->mappings().size(), 2u);
}

}  // namespace
}  // namespace pcpsim_test
