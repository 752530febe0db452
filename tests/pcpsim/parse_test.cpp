// pcpsim's request and response parser against golden bytes written by
// hand from the RFC diagrams, every shorter length of them, and the option
// rules as a table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pcpsim/engine/pcp_parse.h"
#include "request_builder.h"

namespace pcpsim_test {
namespace {

using pcpsim::parse_request;
using pcpsim::parse_response;
using pcpsim::Request;
using pcpsim::Response;
using pcpsim::Verdict;

// Golden messages, one line per field as in the RFC diagrams.
// clang-format off

// MAP request (RFC 6887 7.1 and 11.1) with every option a client sends.
const std::vector<uint8_t> kMapGolden = {
    0x02, 0x01, 0x00, 0x00,                                         // version 2, R=0 opcode MAP, reserved
    0x00, 0x00, 0x0e, 0x10,                                         // requested lifetime 3600
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10,        // client ::ffff:192.0.2.10
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                          // mapping nonce
    0x06, 0, 0, 0,                                                  // protocol TCP, reserved
    0x1f, 0x90, 0x1f, 0x91,                                         // internal port 8080, suggested 8081
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 1,       // suggested external address
    0x01, 0x00, 0x00, 0x10,                                         // 60: THIRD_PARTY, length 16
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 20,        //     internal address
    0x02, 0x00, 0x00, 0x00,                                         // 80: PREFER_FAILURE, length 0
    0x03, 0x00, 0x00, 0x14,                                         // 84: FILTER, length 20
    0x00, 0x78, 0x01, 0xbb,                                         //     reserved, prefix 120, port 443
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 0,      //     remote peer address
    0x80, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0,       // 108: DESCRIPTION "hello", padding
    0x82, 0x00, 0x00, 0x05, 0x00, 0x04, 0x1f, 0x90, 0x01, 0, 0, 0,  // 120: PORT_SET 4 from 8080, parity
    0x64, 0x00, 0x00, 0x01, 0x78, 0, 0, 0,                          // 132: option 100, prefix length 120
};
// Offsets where an option starts or the message ends.
const std::vector<size_t> kMapBoundaries = {60, 80, 84, 108, 120, 132, 140};

// PEER request (RFC 6887 12.1).
const std::vector<uint8_t> kPeerGolden = {
    0x02, 0x02, 0x00, 0x00,                                         // version 2, opcode PEER
    0x00, 0x00, 0x02, 0x58,                                         // requested lifetime 600
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10,        // client
    12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,                          // nonce
    0x11, 0, 0, 0,                                                  // protocol UDP
    0x13, 0xc4, 0x00, 0x00,                                         // internal port 5060, suggested 0
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44,  // suggested 2001:db8::44
    0x13, 0xc5, 0x00, 0x00,                                         // 60: remote peer port 5061, reserved
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7,      // 64: remote peer address
    0x80, 0x00, 0x00, 0x03, 's', 'i', 'p', 0,                       // 80: DESCRIPTION "sip"
};

// MAP answer (RFC 6887 7.2 and 11.1) with the options a server may add.
const std::vector<uint8_t> kMapAnswerGolden = {
    0x02, 0x81, 0x00, 0x00,                                         // version 2, R=1 MAP, reserved, SUCCESS
    0x00, 0x00, 0x00, 0x78,                                         // lifetime 120
    0x00, 0x00, 0x03, 0xe8,                                         // epoch 1000
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                             // reserved
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                          // nonce
    0x06, 0, 0, 0,                                                  // TCP
    0x1f, 0x90, 0x4e, 0x20,                                         // internal 8080, assigned 20000
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 1,       // assigned address
    0x82, 0x00, 0x00, 0x05, 0x00, 0x02, 0x1f, 0x90, 0x00, 0, 0, 0,  // 60: PORT_SET 2 from 8080
    0x64, 0x00, 0x00, 0x01, 0x70, 0, 0, 0,                          // 72: option 100: 112
    0x65, 0x00, 0x00, 0x00,                                         // 80: option 101
    0x66, 0x00, 0x00, 0x02, 0x00, 0x07, 0, 0,                       // 84: option 102: interface 7
};

// clang-format on

TEST(PcpsimParseRequest, MapGoldenGivesEveryField) {
  Request r = parse_request(kMapGolden);
  ASSERT_TRUE(r.ok()) << r.problem;
  EXPECT_EQ(r.length, 140u);
  EXPECT_EQ(r.version, 2);
  EXPECT_FALSE(r.r_bit);
  EXPECT_EQ(r.opcode, 1);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.lifetime, 3600u);
  EXPECT_EQ(r.client_addr, v4(192, 0, 2, 10));
  EXPECT_TRUE(r.has_opcode_data);
  EXPECT_EQ(r.nonce, (Nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(r.protocol, 6);
  EXPECT_EQ(r.internal_port, 8080);
  EXPECT_EQ(r.suggested_external_port, 8081);
  EXPECT_EQ(r.suggested_external_addr, v4(203, 0, 113, 1));
  EXPECT_EQ(r.options_offset, 60u);

  const pcpsim::Options &o = r.options;
  ASSERT_EQ(o.all.size(), 6u);
  std::vector<size_t> offsets;
  for (const auto &raw : o.all) offsets.push_back(raw.offset);
  EXPECT_EQ(offsets, (std::vector<size_t>{60, 80, 84, 108, 120, 132}));
  EXPECT_EQ(o.third_party, v4(192, 0, 2, 20));
  EXPECT_TRUE(o.prefer_failure);
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].prefix_length, 120);
  EXPECT_EQ(o.filters[0].remote_peer_port, 443);
  EXPECT_EQ(o.filters[0].remote_peer_addr, v4(198, 51, 100, 0));
  EXPECT_EQ(o.description, "hello");
  ASSERT_TRUE(o.port_set);
  EXPECT_EQ(o.port_set->size, 4);
  EXPECT_EQ(o.port_set->first_internal_port, 8080);
  EXPECT_TRUE(o.port_set->parity());
  EXPECT_EQ(o.prefix_length, 120);
  EXPECT_FALSE(o.proxy_error_ignored);
  EXPECT_FALSE(o.used_ifacenr);
  for (const auto &raw : o.all) EXPECT_TRUE(raw.padding_zero) << raw.offset;
  EXPECT_EQ(o.all[3].length, 5);
  EXPECT_EQ(o.count(3), 1u);
}

TEST(PcpsimParseRequest, PeerGoldenGivesRemotePeer) {
  Request r = parse_request(kPeerGolden);
  ASSERT_TRUE(r.ok()) << r.problem;
  EXPECT_EQ(r.opcode, 2);
  EXPECT_EQ(r.lifetime, 600u);
  EXPECT_EQ(r.nonce, (Nonce{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(r.protocol, 17);
  EXPECT_EQ(r.internal_port, 5060);
  EXPECT_EQ(r.suggested_external_port, 0);
  EXPECT_EQ(r.suggested_external_addr, v6("2001:db8::44"));
  EXPECT_EQ(r.remote_peer_port, 5061);
  EXPECT_EQ(r.reserved_peer, 0);
  EXPECT_EQ(r.remote_peer_addr, v4(198, 51, 100, 7));
  EXPECT_EQ(r.options_offset, 80u);
  EXPECT_EQ(r.options.description, "sip");
}

TEST(PcpsimParseRequest, AnnounceIsTheHeaderAlone) {
  std::vector<uint8_t> bytes(kMapGolden.begin(), kMapGolden.begin() + 24);
  bytes[1] = 0;
  Request r = parse_request(bytes);
  ASSERT_TRUE(r.ok()) << r.problem;
  EXPECT_EQ(r.opcode, 0);
  EXPECT_FALSE(r.has_opcode_data);
  EXPECT_TRUE(r.options.all.empty());
}

// Every shorter length is refused the way RFC 6887 8.3 says, and never
// read past (ASan checks the reads).
TEST(PcpsimParseRequest, EveryShorterLengthIsRefusedCleanly) {
  for (size_t len = 0; len < kMapGolden.size(); ++len) {
    std::vector<uint8_t> cut(kMapGolden.begin(), kMapGolden.begin() + static_cast<long>(len));
    Request r = parse_request(cut);
    SCOPED_TRACE("length " + std::to_string(len));
    EXPECT_EQ(r.length, len);
    if (len < 24) {
      EXPECT_EQ(r.verdict, Verdict::kDrop);
    } else if (len % 4 != 0 || len < 60) {
      EXPECT_EQ(r.verdict, Verdict::kError);
      EXPECT_EQ(r.result, pcpsim::kMalformedRequest);
    } else if (std::find(kMapBoundaries.begin(), kMapBoundaries.end(), len) != kMapBoundaries.end()) {
      EXPECT_TRUE(r.ok()) << r.problem;
    } else {
      EXPECT_EQ(r.verdict, Verdict::kError);
      EXPECT_EQ(r.result, pcpsim::kMalformedOption);
    }
  }
}

TEST(PcpsimParseRequest, HeaderChecksInRfcOrder) {
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> change;
    Verdict verdict;
    uint8_t result;
  };
  const std::vector<Case> cases = {
      {"one byte", [](auto &b) { b.resize(1); }, Verdict::kDrop, 0},
      {"R bit set", [](auto &b) { b[1] |= 0x80; }, Verdict::kDrop, 0},
      {"R bit beats version", [](auto &b) { b[0] = 1, b[1] |= 0x80; }, Verdict::kDrop, 0},
      {"version 1", [](auto &b) { b[0] = 1; }, Verdict::kError, pcpsim::kUnsuppVersion},
      {"version 0 (NAT-PMP)", [](auto &b) { b[0] = 0; }, Verdict::kError, pcpsim::kUnsuppVersion},
      {"version 3, short", [](auto &b) { b[0] = 3, b.resize(2); }, Verdict::kError, pcpsim::kUnsuppVersion},
      {"20 bytes", [](auto &b) { b.resize(20); }, Verdict::kDrop, 0},
      {"1104 bytes", [](auto &b) { b.resize(1104, 0); }, Verdict::kError, pcpsim::kMalformedRequest},
      {"62 bytes", [](auto &b) { b.resize(62); }, Verdict::kError, pcpsim::kMalformedRequest},
      {"opcode 3", [](auto &b) { b[1] = 3; }, Verdict::kError, pcpsim::kUnsuppOpcode},
      {"opcode 127", [](auto &b) { b[1] = 127; }, Verdict::kError, pcpsim::kUnsuppOpcode},
      {"MAP of 56 bytes", [](auto &b) { b.resize(56); }, Verdict::kError, pcpsim::kMalformedRequest},
      {"PEER of 60 bytes", [](auto &b) { b[1] = 2, b.resize(60); }, Verdict::kError, pcpsim::kMalformedRequest},
      {"reserved bits ignored", [](auto &b) { b[2] = 0xff, b[37] = 0xff; }, Verdict::kOk, 0},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b = kMapGolden;
    c.change(b);
    Request r = parse_request(b);
    EXPECT_EQ(r.verdict, c.verdict) << c.name << ": " << r.problem;
    EXPECT_EQ(r.result, c.result) << c.name;
  }
}

struct OptionCase {
  const char *name;
  RequestBuilder request;
  Verdict verdict;
  uint8_t result;
};

void PrintTo(const OptionCase &c, std::ostream *os) {
  *os << c.name;
}

class PcpsimOptionRules : public testing::TestWithParam<OptionCase> {};

TEST_P(PcpsimOptionRules, Verdict) {
  const OptionCase &c = GetParam();
  Request r = parse_request(c.request.bytes());
  EXPECT_EQ(r.verdict, c.verdict) << r.problem;
  EXPECT_EQ(r.result, c.result) << r.problem;
  if (c.verdict != Verdict::kOk) {
    EXPECT_FALSE(r.problem.empty());
  }
}

const Addr kV4 = v4(198, 51, 100, 0);
const Addr kV6 = v6("2001:db8:1::");
const OptionCase kOptionCases[] = {
    {"all_known_map_options",
     RequestBuilder::map()
         .third_party(v4(192, 0, 2, 20))
         .prefer_failure()
         .filter(120, 0, kV4)
         .filter(64, 0, kV6)
         .description("x")
         .port_set(2, 8080, false),
     Verdict::kOk, 0},
    {"unknown_mandatory", RequestBuilder::map().option(50, {}), Verdict::kError, pcpsim::kUnsuppOption},
    {"unknown_optional_ignored", RequestBuilder::map().option(200, {1, 2, 3}), Verdict::kOk, 0},
    {"option_101_in_request", RequestBuilder::map().option(101, {}), Verdict::kError, pcpsim::kUnsuppOption},
    {"option_102_in_request", RequestBuilder::map().option(102, {0, 1}), Verdict::kError, pcpsim::kUnsuppOption},
    {"third_party_short", RequestBuilder::map().option(1, std::vector<uint8_t>(12, 1)), Verdict::kError,
     pcpsim::kMalformedOption},
    {"third_party_twice", RequestBuilder::map().third_party(kV4).third_party(kV4), Verdict::kError,
     pcpsim::kMalformedOption},
    {"prefer_failure_with_data", RequestBuilder::map().option(2, {0, 0, 0, 0}), Verdict::kError,
     pcpsim::kMalformedOption},
    {"filter_short", RequestBuilder::map().option(3, std::vector<uint8_t>(16, 0)), Verdict::kError,
     pcpsim::kMalformedOption},
    {"filter_v4_prefix_64", RequestBuilder::map().filter(64, 0, kV4), Verdict::kError, pcpsim::kMalformedOption},
    {"filter_v4_prefix_96", RequestBuilder::map().filter(96, 0, kV4), Verdict::kOk, 0},
    {"filter_prefix_129", RequestBuilder::map().filter(129, 0, kV6), Verdict::kError, pcpsim::kMalformedOption},
    {"filter_clear", RequestBuilder::map().filter(0, 0, Addr{}), Verdict::kOk, 0},
    {"filter_repeated", RequestBuilder::map().filter(0, 0, Addr{}).filter(128, 1, kV6).filter(120, 2, kV4),
     Verdict::kOk, 0},
    {"description_twice", RequestBuilder::map().description("a").description("b"), Verdict::kError,
     pcpsim::kMalformedOption},
    {"description_empty", RequestBuilder::map().description(""), Verdict::kOk, 0},
    {"port_set_size_0", RequestBuilder::map().port_set(0, 8080, false), Verdict::kError, pcpsim::kMalformedOption},
    {"port_set_past_65535", RequestBuilder::map().port_set(2, 65535, false), Verdict::kError, pcpsim::kMalformedOption},
    {"port_set_to_65535", RequestBuilder::map().port_set(1, 65535, false), Verdict::kOk, 0},
    {"port_set_length_4", RequestBuilder::map().option(130, {0, 1, 0, 1}), Verdict::kError, pcpsim::kMalformedOption},
    {"prefix_length_0", RequestBuilder::map().prefix_length(0), Verdict::kError, pcpsim::kMalformedOption},
    {"prefix_length_129", RequestBuilder::map().prefix_length(129), Verdict::kError, pcpsim::kMalformedOption},
    {"prefix_length_two_bytes", RequestBuilder::map().option(100, {120, 0}), Verdict::kError, pcpsim::kMalformedOption},
    {"peer_filter", RequestBuilder::peer().filter(120, 0, kV4), Verdict::kError, pcpsim::kUnsuppOption},
    {"peer_prefix_length", RequestBuilder::peer().prefix_length(120), Verdict::kError, pcpsim::kUnsuppOption},
    {"peer_port_set_ignored", RequestBuilder::peer().port_set(2, 5060, false), Verdict::kOk, 0},
    {"peer_prefer_failure", RequestBuilder::peer().prefer_failure(), Verdict::kOk, 0},
    {"peer_third_party", RequestBuilder::peer().third_party(kV4).description("d"), Verdict::kOk, 0},
    {"announce_third_party", RequestBuilder::announce().third_party(kV4), Verdict::kError, pcpsim::kUnsuppOption},
    {"announce_description_ignored", RequestBuilder::announce().description("x"), Verdict::kOk, 0},
    {"first_error_wins_unsupp", RequestBuilder::map().option(50, {}).option(1, {1}), Verdict::kError,
     pcpsim::kUnsuppOption},
    {"first_error_wins_malformed", RequestBuilder::map().option(1, {1}).option(50, {}), Verdict::kError,
     pcpsim::kMalformedOption},
};

INSTANTIATE_TEST_SUITE_P(Table, PcpsimOptionRules, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase> &i) { return std::string(i.param.name); });

TEST(PcpsimParseRequest, OptionLengthPastTheEndIsMalformed) {
  std::vector<uint8_t> b = RequestBuilder::map().description("abcd").bytes();
  b[60 + 3] = 8;  // says 8 bytes, 4 are there
  Request r = parse_request(b);
  EXPECT_EQ(r.result, pcpsim::kMalformedOption);
  EXPECT_EQ(r.options.all.size(), 0u);
}

TEST(PcpsimParseRequest, NonZeroPaddingIsNotedButAccepted) {
  std::vector<uint8_t> b = RequestBuilder::map().description("abc").bytes();
  b.back() = 0x55;
  Request r = parse_request(b);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.options.all.size(), 1u);
  EXPECT_FALSE(r.options.all[0].padding_zero);
  EXPECT_EQ(r.options.description, "abc");
}

TEST(PcpsimParseRequest, DescribeNamesFieldsAndOptions) {
  std::string text = describe(parse_request(kMapGolden));
  EXPECT_EQ(text,
            "MAP lifetime 3600 client 192.0.2.10 nonce 0102030405060708090a0b0c tcp internal port 8080 suggested "
            "203.0.113.1:8081 THIRD_PARTY(192.0.2.20) PREFER_FAILURE FILTER(198.51.100.0/120 port 443) "
            "DESCRIPTION(\"hello\") PORT_SET(4 from 8080 parity) PREFIXLEN(120)");
  std::vector<uint8_t> bad = kMapGolden;
  bad[0] = 1;
  EXPECT_NE(describe(parse_request(bad)).find("version 1"), std::string::npos);
}

TEST(PcpsimParseResponse, MapAnswerGoldenGivesEveryField) {
  Response r = parse_response(kMapAnswerGolden);
  ASSERT_TRUE(r.complete()) << r.problem;
  EXPECT_TRUE(r.r_bit);
  EXPECT_EQ(r.opcode, 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.lifetime, 120u);
  EXPECT_EQ(r.epoch, 1000u);
  EXPECT_EQ(r.internal_port, 8080);
  EXPECT_EQ(r.assigned_external_port, 20000);
  EXPECT_EQ(r.assigned_external_addr, v4(203, 0, 113, 1));
  ASSERT_TRUE(r.options.port_set);
  EXPECT_EQ(r.options.port_set->size, 2);
  EXPECT_FALSE(r.options.port_set->parity());
  EXPECT_EQ(r.options.prefix_length, 112);
  EXPECT_TRUE(r.options.proxy_error_ignored);
  EXPECT_EQ(r.options.used_ifacenr, 7);
}

TEST(PcpsimParseResponse, OptionRunningPastTheEndStopsTheScan) {
  std::vector<uint8_t> b = kMapAnswerGolden;
  b[72 + 3] = 40;  // option 100 claims 40 bytes
  Response r = parse_response(b);
  EXPECT_FALSE(r.complete());
  EXPECT_TRUE(r.options.port_set);        // before it: counted
  EXPECT_FALSE(r.options.prefix_length);  // it and after: not
  EXPECT_FALSE(r.options.proxy_error_ignored);
}

TEST(PcpsimParseResponse, EveryShorterLengthIsSafe) {
  for (size_t len = 0; len < kMapAnswerGolden.size(); ++len) {
    std::vector<uint8_t> cut(kMapAnswerGolden.begin(), kMapAnswerGolden.begin() + static_cast<long>(len));
    Response r = parse_response(cut);
    EXPECT_EQ(r.has_header, len >= 24) << len;
    EXPECT_EQ(r.has_opcode_data, len >= 60) << len;
  }
}

TEST(PcpsimQuoteText, KeepsUtf8AndEscapesTheRest) {
  EXPECT_EQ(pcpsim::quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(pcpsim::quote_text("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(pcpsim::quote_text(std::string("\x01\xff\n", 3)), "\"\\x01\\xff\\x0a\"");
}

}  // namespace
}  // namespace pcpsim_test
