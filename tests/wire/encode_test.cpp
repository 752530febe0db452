// The requests the client sends, byte by byte: ANNOUNCE, MAP and PEER with
// their options in order and under their conditions, the filter rule, and
// the 1100-byte limit. Every encoding is decoded again by pcpsim's request
// parser (written independently from the RFC) when it is built.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "items/item.h"
#include "support/zvtest.h"
#include "wire/codec.h"
#include "wire/support/wire_support.h"

#ifdef ZV_HAVE_PCPSIM
#include "engine/pcp_parse.h"
#endif

namespace {

using zvwire::Bytes;
using zvwire::hex;

// Pieces of the expected bytes. The context's own address is 192.0.2.1.
const std::string kClient = "00000000 00000000 0000ffff c0000201 |";
// The nonce expected in the MAP items that the fake context makes. Blanks and bars in these
// strings only mark the fields, so a piece can be joined to the next without further separators.
const std::string kNonce = "11121314 15161718 191a1b1c |";
// The IPv4 "any" address in its mapped form, ::ffff:0.0.0.0. It is what a request suggests as
// external address when the item wants none.
const std::string kAnyV4 = "00000000 00000000 0000ffff 00000000 |";
// The 24 bytes common to all requests: version 2, opcode, two reserved bytes, the lifetime as 4
// bytes (3600 is 00000e10) and the 16-byte client address.
std::string header(const char *opcode, const char *lifetime) {
  return std::string("02 ") + opcode + " 0000 | " + lifetime + " | " + kClient;
}
// MAP data of the tcp item on port 8080 with the given suggested port.
std::string map_data(const char *suggested = "0000") {
  // 12 bytes of nonce, protocol 6 with three reserved bytes, two ports and an address make 36
  // bytes, so a MAP request without options is 24 + 36 = 60 bytes. 0x1f90 is 8080.
  return kNonce + " 06 000000 | 1f90 " + suggested + " | " + kAnyV4;
}
// A FILTER option is 24 bytes: a 4-byte option header with length 0x14 = 20, then a reserved byte,
// the prefix length, the port and the address. The prefix length counts within the mapped address,
// so /24 goes out as 96 + 24 = 120 = 0x78.
const std::string kFilterA = "03 00 0014 | 00 78 01bb | 00000000 00000000 0000ffff c6336400 |";  // 198.51.100.0/24:443
const std::string kFilterB = "03 00 0014 | 00 80 0000 | 00000000 00000000 0000ffff cb007109 |";  // 203.0.113.9/32
const std::string kFilterC = "03 00 0014 | 00 70 0050 | 00000000 00000000 0000ffff 0a000000 |";  // 10.0.0.0/16:80
// Prefix length 0 tells the server to remove the filters it holds. The address is all zero here,
// not the mapped form that kAnyV4 has.
const std::string kFilterClear = "03 00 0014 | 00 00 0000 | 00000000 00000000 00000000 00000000 |";

// The members are public because the setup functions of the table rows are plain lambdas outside
// the class and call them through a reference.
class WireEncode : public ::testing::Test {
 public:
  // The first address is the context's own. An item whose internal address differs from it gets a
  // THIRD_PARTY option.
  zvwire::FakeCtx fake{AF_INET, "192.0.2.1", "192.0.2.254"};
  zvwire::Calls calls;
  uint8_t buffer[PCPC_REQUEST_BUFSIZE] = {};

  // Encodes into the shared buffer and returns a copy, so a later call does not change an earlier
  // result. The buffer is zeroed first to keep bytes of a previous request out of this one. A
  // failed encoding is reported here and gives an empty result, which tests must not index.
  Bytes encode(pcpitem *item, uint32_t lifetime) {
    std::memset(buffer, 0, sizeof buffer);
    int len = pcpc_encode_request(item, lifetime, buffer);
    EXPECT_GT(len, 0);
    return len > 0 ? Bytes(buffer, buffer + len) : Bytes();
  }
  // Port and prefix length are given in host terms, 443 and 24, and become 01bb and 0x78 on the
  // wire. A failed ASSERT leaves only this helper, not the test that called it.
  void add_filter(pcpitem *item, const char *addr, uint16_t port, int prefixlen) {
    inaddr a = zvwire::in(addr);
    ASSERT_EQ(pcpc_map_add_filter(item, port, &a, prefixlen), 0);
  }
  // Adds filters A and B only. The row that needs C adds it itself, after the first two count as
  // installed.
  void add_filters_abc(pcpitem *item) {
    add_filter(item, "198.51.100.0", 443, 24);
    add_filter(item, "203.0.113.9", 0, 32);
  }
  // What a successful answer does to the filter versions.
  static void installed(pcpitem *item) { item->filter_version_installed = item->filter_version_sent; }
};

#ifdef ZV_HAVE_PCPSIM
// pcpsim's parser must read back every field and option the item asked
// for, and nothing else.
void expect_decodes(const Bytes &bytes, const pcpitem *item, const pcpc_ctx *ctx, uint32_t lifetime) {
  // The expected values come from the item and the context, not from the hex strings, so this is a
  // second check beside the byte comparison. The two ASSERTs that follow stop it before it reads
  // fields the parser could not fill.
  pcpsim::Request r = pcpsim::parse_request(bytes);
  ASSERT_TRUE(r.has_header) << r.problem;
  ASSERT_TRUE(r.has_opcode_data) << r.problem;
  EXPECT_EQ(r.length, bytes.size());
  EXPECT_EQ(r.version, 2);
  EXPECT_FALSE(r.r_bit);
  EXPECT_EQ(r.opcode, item->opcode);
  EXPECT_EQ(r.lifetime, lifetime);
  EXPECT_EQ(0, std::memcmp(r.client_addr.data(), ctx->local_addr.b, 16));
  EXPECT_EQ(0, std::memcmp(r.nonce.data(), item->nonce, 12));
  EXPECT_EQ(r.protocol, item->protocol);
  // The item holds its ports in network order, the parser returns them in host order.
  EXPECT_EQ(r.internal_port, ntohs(item->iport));
  EXPECT_EQ(0, std::memcmp(r.suggested_external_addr.data(), (*pcpc_item_wanted_eaddr(item)).b, 16));
  if (item->opcode == PCPC_OPCODE_PEER) {
    EXPECT_EQ(r.remote_peer_port, ntohs(pcpc_extra(item).rport));
    EXPECT_EQ(0, std::memcmp(r.remote_peer_addr.data(), pcpc_extra(item).raddr.b, 16));
  }
  const bool map = item->opcode == PCPC_OPCODE_MAP;
  // The same condition decides whether THIRD_PARTY must be there or must be missing. It is an
  // ASSERT because the next step dereferences the option.
  const bool third = !pcpaddr_equal(&item->iaddr, &ctx->local_addr);
  ASSERT_EQ(r.options.third_party.has_value(), third);
  if (third) {
    EXPECT_EQ(0, std::memcmp(r.options.third_party->data(), item->iaddr.b, 16));
  }
  // A request with lifetime 0 is a deletion and must not carry PREFER_FAILURE even when the item's
  // flag is set.
  EXPECT_EQ(r.options.prefer_failure, lifetime != 0 && (item->cfgflags & PCPC_CFG_PREFER_FAILURE));
  // The whole stored description is compared, so this function fits only requests whose
  // description was not cut. The limit tests call the parser directly for that reason.
  if (pcpc_extra(item).desclen) {
    ASSERT_TRUE(r.options.description.has_value());
    EXPECT_EQ(*r.options.description, std::string(pcpc_extra(item).desc, pcpc_extra(item).desclen));
  } else {
    EXPECT_FALSE(r.options.description.has_value());
  }
  // PORT_SET and the prefix length option belong to MAP alone: for a PEER item both are expected
  // to be missing, whatever the item's fields hold.
  ASSERT_EQ(r.options.port_set.has_value(), map && pcpc_extra(item).portset_wanted != 0);
  if (r.options.port_set) {
    EXPECT_EQ(r.options.port_set->size, pcpc_extra(item).portset_wanted);
    EXPECT_EQ(r.options.port_set->first_internal_port, ntohs(item->iport));
    EXPECT_EQ(r.options.port_set->parity(), pcpc_extra(item).portset_parity_wanted != 0);
    // Bit 0 is the parity flag, the other seven must be sent as zero.
    EXPECT_EQ(r.options.port_set->flags & 0xfe, 0);
  }
  ASSERT_EQ(r.options.prefix_length.has_value(), map && item->iprefixlen != 0);
  if (r.options.prefix_length) {
    EXPECT_EQ(*r.options.prefix_length, item->iprefixlen);
  }
  for (const pcpsim::RawOption &o : r.options.all) {
    EXPECT_EQ(o.reserved, 0) << "option " << int(o.code);
    EXPECT_TRUE(o.padding_zero) << "option " << int(o.code);
  }
}
// Takes the context from the fixture's own fake. A test with a second context has to call
// expect_decodes itself.
#define EXPECT_DECODES(bytes, item, lifetime) expect_decodes(bytes, item, fake.ctx(), lifetime)
#else
// Without the parser the arguments vanish unevaluated, so they must not have side effects a test
// relies on.
#define EXPECT_DECODES(bytes, item, lifetime) (void)0
#endif

TEST_F(WireEncode, AnnounceIsTheHeaderAlone) {
  uint8_t out[24];
  ASSERT_EQ(pcpc_encode_announce(fake.ctx(), out, sizeof out), 24);
  EXPECT_EQ(Bytes(out, out + 24), hex(header("00", "00000000")));
  // One byte less than the header needs is refused, not filled in part.
  EXPECT_EQ(pcpc_encode_announce(fake.ctx(), out, 23), -1);
#ifdef ZV_HAVE_PCPSIM
  pcpsim::Request r = pcpsim::parse_request(Bytes(out, out + 24));
  EXPECT_TRUE(r.ok()) << r.problem;
  EXPECT_EQ(r.opcode, 0);
#endif
}

// One table row: how the item is prepared, the lifetime of the request,
// the expected bytes, and the filter version the request leaves as sent.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores only.
  const char *name;
  std::function<void(WireEncode &, pcpitem *)> setup;
  uint32_t lifetime;
  std::string expected;
  std::function<uint32_t(const pcpitem *)> sent_after;  // null: unchanged
};

// GoogleTest finds this by argument type and prints the row's name in place of the raw bytes of
// the struct.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class WireEncodeMap : public WireEncode, public ::testing::WithParamInterface<Case> {};

TEST_P(WireEncodeMap, BytesAndFilterVersion) {
  const Case &c = GetParam();
  pcpitem *item = fake.map(&calls);
  c.setup(*this, item);
  // Taken after the setup, because some setups encode a request themselves and so move the sent
  // version. Only the change made by the request under test is measured.
  const uint32_t sent_before = item->filter_version_sent, wanted = item->filter_version_wanted,
                 inst = item->filter_version_installed;
  // Started after the setup too. Every row fits into the limit, so encoding it must log nothing.
  zvtest::LogCapture log;
  Bytes got = encode(item, c.lifetime);
  Bytes want = hex(c.expected);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want) << "got  " << zvwire::to_hex(got) << "\nwant " << zvwire::to_hex(want);
  // Encoding may move only the sent version. The wanted one changes with the filter list, the
  // installed one with a successful answer, so both must come out as they went in.
  EXPECT_EQ(item->filter_version_sent, c.sent_after ? c.sent_after(item) : sent_before);
  EXPECT_EQ(item->filter_version_wanted, wanted);
  EXPECT_EQ(item->filter_version_installed, inst);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_DECODES(got, item, c.lifetime);
}

// For rows whose request carries the complete filter change: sent then catches up with wanted.
uint32_t wanted_version(const pcpitem *item) {
  return item->filter_version_wanted;
}

// The rows are built from the strings above when the program starts. Initialization within a
// source file runs from top to bottom, so the table has to stay below kClient, kNonce and the
// filter strings.
const Case kMapCases[] = {
    {"NoOptionsIs60Bytes", [](WireEncode &, pcpitem *) {}, 3600, header("01", "00000e10") + map_data(), nullptr},
    {"DescriptionOf5BytesIs72", [](WireEncode &, pcpitem *i) { ASSERT_EQ(pcpc_item_set_desc(i, "hello", 0), 0); }, 3600,
     header("01", "00000e10") + map_data() + "80 00 0005 | 68656c6c | 6f 000000", nullptr},
    {"DescriptionOf8BytesNeedsNoPadding",
     [](WireEncode &, pcpitem *i) { ASSERT_EQ(pcpc_item_set_desc(i, "webcam01", 0), 0); }, 3600,
     header("01", "00000e10") + map_data() + "80 00 0008 | 77656263 | 616d3031", nullptr},
    {"WantedPortIsSuggested",
     [](WireEncode &, pcpitem *i) { ASSERT_EQ(pcpc_item_set_wanted_external(i, nullptr, 9000), 0); }, 3600,
     header("01", "00000e10") + map_data("2328"), nullptr},
    {"AssignedPortIsSuggestedWithoutWantedOne", [](WireEncode &, pcpitem *i) { i->eport = htons(40000); }, 3600,
     header("01", "00000e10") + map_data("9c40"), nullptr},
    {"DeletionSuggestsPort0",
     [](WireEncode &, pcpitem *i) { ASSERT_EQ(pcpc_item_set_wanted_external(i, nullptr, 9000), 0); }, 0,
     header("01", "00000000") + map_data("0000"), nullptr},
    {"DeletionCarriesNoFilterAndKeepsVersions", [](WireEncode &e, pcpitem *i) { e.add_filters_abc(i); }, 0,
     header("01", "00000000") + map_data(), nullptr},
    {"DeletionCarriesNoPreferFailure", [](WireEncode &, pcpitem *i) { i->cfgflags = PCPC_CFG_PREFER_FAILURE; }, 0,
     header("01", "00000000") + map_data(), nullptr},
    {"DeletionKeepsThirdPartyDescriptionPortSetPrefix",
     [](WireEncode &, pcpitem *i) {
       i->iaddr = zvwire::mapped(192, 0, 2, 55);
       ASSERT_EQ(pcpc_item_set_desc(i, "cam", 0), 0);
       pcpc_item_extra_make(i, "test")->portset_wanted = 2;
       i->iprefixlen = 120;
     },
     0,
     header("01", "00000000") + map_data() + "01 00 0010 | 00000000 00000000 0000ffff c0000237 |" +
         "80 00 0003 | 63616d 00 |" + "82 00 0005 | 0002 1f90 | 00 000000 |" + "64 00 0001 | 78 000000",
     nullptr},
    {"FirstRequestAfterAddingFiltersCarriesOnlyThem", [](WireEncode &e, pcpitem *i) { e.add_filters_abc(i); }, 3600,
     header("01", "00000e10") + map_data() + kFilterA + kFilterB, wanted_version},
    {"InstalledSetAndOneChangeClearsFirst",
     [](WireEncode &e, pcpitem *i) {
       // The steps follow a real exchange: the scratch request marks A and B as sent, installed()
       // plays the server's success, and adding C then puts the wanted version ahead. Since a set
       // is installed, the next request clears it and sends all three, not C alone.
       e.add_filters_abc(i);
       uint8_t scratch[PCPC_REQUEST_BUFSIZE];
       ASSERT_GT(pcpc_encode_request(i, 3600, scratch), 0);
       WireEncode::installed(i);
       e.add_filter(i, "10.0.0.0", 80, 16);
     },
     3600, header("01", "00000e10") + map_data() + kFilterClear + kFilterA + kFilterB + kFilterC, wanted_version},
    {"InstalledSetIsNotSentAgain",
     [](WireEncode &e, pcpitem *i) {
       // After the scratch request and the simulated success, wanted and installed agree, so a
       // renewal carries no FILTER and leaves the sent version alone.
       e.add_filters_abc(i);
       uint8_t scratch[PCPC_REQUEST_BUFSIZE];
       ASSERT_GT(pcpc_encode_request(i, 3600, scratch), 0);
       WireEncode::installed(i);
     },
     3600, header("01", "00000e10") + map_data(), nullptr},
    {"AllFiltersDeletedSendsOnlyTheClearingFilter",
     [](WireEncode &e, pcpitem *i) {
       e.add_filters_abc(i);
       uint8_t scratch[PCPC_REQUEST_BUFSIZE];
       ASSERT_GT(pcpc_encode_request(i, 3600, scratch), 0);
       WireEncode::installed(i);
       // The list is now empty but the server still holds A and B. The clearing filter alone
       // brings it up to date, and that counts as sending the wanted version.
       pcpc_map_delete_all_filter(i);
     },
     3600, header("01", "00000e10") + map_data() + kFilterClear, wanted_version},
    {"EmptyListNeverInstalledSendsNothingAndKeepsSent",
     [](WireEncode &, pcpitem *i) {
       // Wanted is ahead of sent, yet there is neither a filter to send nor an installed set to
       // clear. No option goes out, and sent must stay 3 instead of jumping to 5.
       i->filter_version_wanted = 5;
       i->filter_version_sent = 3;
     },
     3600, header("01", "00000e10") + map_data(), nullptr},
    {"ThirdPartyWhenInternalAddressDiffers", [](WireEncode &, pcpitem *i) { i->iaddr = zvwire::mapped(192, 0, 2, 55); },
     3600, header("01", "00000e10") + map_data() + "01 00 0010 | 00000000 00000000 0000ffff c0000237", nullptr},
    {"PreferFailure", [](WireEncode &, pcpitem *i) { i->cfgflags = PCPC_CFG_PREFER_FAILURE; }, 3600,
     header("01", "00000e10") + map_data() + "02 00 0000", nullptr},
    {"PortSetIs12BytesWithParityBit",
     [](WireEncode &, pcpitem *i) {
       // Both calls reach the same extra data: the size 4 and the parity bit appear in one option.
       // Its 5 data bytes are padded to 8, which makes 12 with the option header.
       pcpc_item_extra_make(i, "test")->portset_wanted = 4;
       pcpc_item_extra_make(i, "test")->portset_parity_wanted = 1;
     },
     3600, header("01", "00000e10") + map_data() + "82 00 0005 | 0004 1f90 | 01 000000", nullptr},
    {"PortSetWithoutParity", [](WireEncode &, pcpitem *i) { pcpc_item_extra_make(i, "test")->portset_wanted = 16; },
     3600, header("01", "00000e10") + map_data() + "82 00 0005 | 0010 1f90 | 00 000000", nullptr},
    {"Option100InStoredForm", [](WireEncode &, pcpitem *i) { i->iprefixlen = 96 + 24; }, 3600,
     header("01", "00000e10") + map_data() + "64 00 0001 | 78 000000", nullptr},
    {"AllOptionsInTheirOrder",
     [](WireEncode &e, pcpitem *i) {
       // Everything a MAP request can carry is set at once, in an order unlike the wire's. The
       // encoder fixes the order: THIRD_PARTY, PREFER_FAILURE, filters, description, port set,
       // prefix length.
       i->iaddr = zvwire::mapped(192, 0, 2, 55);
       i->cfgflags = PCPC_CFG_PREFER_FAILURE;
       e.add_filter(i, "198.51.100.0", 443, 24);
       ASSERT_EQ(pcpc_item_set_desc(i, "hello", 0), 0);
       pcpc_item_extra_make(i, "test")->portset_wanted = 4;
       pcpc_item_extra_make(i, "test")->portset_parity_wanted = 1;
       i->iprefixlen = 120;
     },
     3600,
     header("01", "00000e10") + map_data() + "01 00 0010 | 00000000 00000000 0000ffff c0000237 |" + "02 00 0000 |" +
         kFilterA + "80 00 0005 | 68656c6c | 6f 000000 |" + "82 00 0005 | 0004 1f90 | 01 000000 |" +
         "64 00 0001 | 78 000000",
     wanted_version},
};

INSTANTIATE_TEST_SUITE_P(Table, WireEncodeMap, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

TEST_F(WireEncode, PeerLayoutPutsWantedAddressAt44AndRemoteAt64) {
  // 5061 is the remote port (13c5) and 5060 the internal one (13c4). They differ by one so that
  // swapping them shows in the bytes.
  pcpitem *item = fake.peer(&calls, "198.51.100.20", 5061, 5060);
  inaddr ext = zvwire::in("203.0.113.7");
  ASSERT_EQ(pcpc_item_set_wanted_external(item, &ext, 7000), 0);
  Bytes got = encode(item, 600);
  Bytes want = hex(header("02", "00000258") + "51525354 55565758 595a5b5c | 11 000000 | 13c4 1b58 |" +
                   "00000000 00000000 0000ffff cb007107 |" + "13c5 0000 | 00000000 00000000 0000ffff c6336414");
  EXPECT_EQ(got, want) << "got  " << zvwire::to_hex(got) << "\nwant " << zvwire::to_hex(want);
  // The offsets used next need all 80 bytes. The wanted address starts at 24 + 12 + 4 + 4 = 44 and
  // ends at 60, then the remote port and two reserved bytes put the remote address at 64.
  ASSERT_EQ(got.size(), 80u);
  EXPECT_EQ(0, std::memcmp(&got[44], (*pcpc_item_wanted_eaddr(item)).b, 16));
  EXPECT_EQ(0, std::memcmp(&got[64], pcpc_extra(item).raddr.b, 16));
  EXPECT_DECODES(got, item, 600);
}

TEST_F(WireEncode, PeerOptionsAreThirdPartyPreferFailureDescriptionOnly) {
  pcpitem *item = fake.peer(&calls, "198.51.100.20", 5061, 5060);
  item->iaddr = zvwire::mapped(192, 0, 2, 55);
  item->cfgflags = PCPC_CFG_PREFER_FAILURE;
  ASSERT_EQ(pcpc_item_set_desc(item, "sip", 0), 0);
  // MAP-only fields are never written into a PEER request.
  pcpc_item_extra_make(item, "test")->portset_wanted = 4;
  item->iprefixlen = 120;
  item->filter_version_wanted = 2;
  Bytes got = encode(item, 600);
  Bytes want = hex(header("02", "00000258") + "51525354 55565758 595a5b5c | 11 000000 | 13c4 0000 |" + kAnyV4 +
                   "13c5 0000 | 00000000 00000000 0000ffff c6336414 |" +
                   "01 00 0010 | 00000000 00000000 0000ffff c0000237 |" + "02 00 0000 |" + "80 00 0003 | 736970 00");
  EXPECT_EQ(got, want) << "got  " << zvwire::to_hex(got) << "\nwant " << zvwire::to_hex(want);
  // The wanted version was 2, but a PEER request has no filters and so must not mark any as sent.
  EXPECT_EQ(item->filter_version_sent, 0u);
  pcpc_item_extra_make(item, "test")->portset_wanted = 0;
  item->iprefixlen = 0;
  EXPECT_DECODES(got, item, 600);
}

TEST_F(WireEncode, OtherOpcodeIsNotEncoded) {
  pcpitem *item = fake.map(&calls);
  item->opcode = 3;
  EXPECT_EQ(pcpc_encode_request(item, 3600, buffer), -1);
  // The opcode is put back because the item stays with the fake context, which is destroyed only
  // after this body.
  item->opcode = PCPC_OPCODE_MAP;
}

TEST_F(WireEncode, Ipv6ContextAndItem) {
  // For an IPv6 item the suggested address is the plain all-zero one, without the ffff of kAnyV4.
  // The protocol and port are those of the IPv4 item.
  zvwire::FakeCtx fake6(AF_INET6, "2001:db8::1", "2001:db8::fe");
  pcpitem *item = fake6.map(&calls);
  Bytes got = encode(item, 3600);
  Bytes want = hex(std::string("02 01 0000 | 00000e10 | 20010db8 00000000 00000000 00000001 |") + kNonce +
                   "06 000000 | 1f90 0000 | 00000000 00000000 00000000 00000000");
  EXPECT_EQ(got, want) << "got  " << zvwire::to_hex(got);
#ifdef ZV_HAVE_PCPSIM
  expect_decodes(got, item, fake6.ctx(), 3600);
#endif
}

// Requests stay within RFC 6887's 1100 bytes: what does not fit is left
// out (filters) or cut (the description), with one log line naming the
// item, and a filter set that did not go out whole is not taken as sent.
class WireEncodeLimit : public WireEncode {
 protected:
  // Made from the base class's fake and calls, which are constructed before the members of this
  // class.
  pcpitem *item = fake.map(&calls);
  std::string long_desc = std::string(2000, 'd');
  void add_60_filters() {
    for (int i = 0; i < 60; i++) {
      char addr[32];
      std::snprintf(addr, sizeof addr, "198.51.%d.%d", 100 + i / 50, i % 50 + 1);
      add_filter(item, addr, uint16_t(1000 + i), 32);
    }
  }
  // Walks the options of a MAP request only, since it starts behind the 60 bytes of MAP header and
  // data.
  size_t count_options(const Bytes &b, uint8_t code) {
    size_t n = 0;
    for (size_t at = PCPC_MAP_LEN; at + 4 <= b.size();) {
      size_t len = size_t(b[at + 2]) << 8 | b[at + 3];
      if (b[at] == code) n++;
      // The length field leaves out the option header and the padding. A length of 5 is rounded up
      // to 8, so the step is 12 bytes; without the rounding the walk would read padding as an
      // option code.
      at += 4 + ((len + 3) & ~size_t(3));
    }
    return n;
  }
};

TEST_F(WireEncodeLimit, LongDescriptionIsCutTo1100Bytes) {
  ASSERT_EQ(pcpc_item_set_desc(item, long_desc.c_str(), 0), 0);
  zvtest::LogCapture log;
  Bytes got = encode(item, 3600);
  ASSERT_EQ(got.size(), PCPC_MESSAGE_MAX);
  EXPECT_EQ(got[60], PCP_OPT_DESCRIPTION);
  // 1100 bytes less 60 for header and data and 4 for the option header leave 1036 for the text.
  EXPECT_EQ(size_t(got[62]) << 8 | got[63], PCPC_MESSAGE_MAX - 64);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains(std::string("pcpc_encode_request: ") + pcpc_item_name(item)));
  // Only the request is shortened. The item still has all 2000 bytes, so each later request is cut
  // from the full text.
  EXPECT_EQ(pcpc_extra(item).desclen, 2000) << "the item keeps its description";
#ifdef ZV_HAVE_PCPSIM
  pcpsim::Request r = pcpsim::parse_request(got);
  ASSERT_TRUE(r.options.description.has_value()) << r.problem;
  EXPECT_EQ(*r.options.description, long_desc.substr(0, PCPC_MESSAGE_MAX - 64));
#endif
}

TEST_F(WireEncodeLimit, DescriptionThatFitsExactlyIsNotCut) {
  // Exactly the 1036 bytes there is room for: the cut and its log line must not start one byte too
  // early.
  std::string text(PCPC_MESSAGE_MAX - 64, 'x');
  ASSERT_EQ(pcpc_item_set_desc(item, text.c_str(), 0), 0);
  zvtest::LogCapture log;
  EXPECT_EQ(encode(item, 3600).size(), PCPC_MESSAGE_MAX);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WireEncodeLimit, CutDescriptionKeepsUtf8Whole) {
  // "é" is two bytes; 1036 bytes of room end inside the 519th one when the
  // text starts one byte off.
  std::string text = "a";
  for (int i = 0; i < 1000; i++) text += "\xc3\xa9";
  ASSERT_EQ(pcpc_item_set_desc(item, text.c_str(), 0), 0);
  Bytes got = encode(item, 3600);
  const size_t len = size_t(got[62]) << 8 | got[63];
  // The cut backs up to a character boundary: 'a' and 517 whole two-byte characters are 1 + 2 *
  // 517 = 1035 bytes, one less than the room. One byte of padding then fills the message up again.
  EXPECT_EQ(len, PCPC_MESSAGE_MAX - 64 - 1);
  // 0xa9 is the second byte of the character. A text ending in 0xc3 would have been cut through
  // the middle.
  EXPECT_EQ(got[64 + len - 1], 0xa9);
  EXPECT_LE(got.size(), PCPC_MESSAGE_MAX);
}

TEST_F(WireEncodeLimit, SixtyFiltersSendWhatFitsAndAreNotTakenAsSent) {
  add_60_filters();
  zvtest::LogCapture log;
  Bytes got = encode(item, 3600);
  EXPECT_LE(got.size(), PCPC_MESSAGE_MAX);
  // (1100 - 60) / 24 gives 43 whole filters, so 17 of the 60 stay out.
  EXPECT_EQ(count_options(got, PCP_OPT_FILTER), (PCPC_MESSAGE_MAX - PCPC_MAP_LEN) / 24);
  // If the partial set counted as sent, a success would mark it as installed and the missing
  // filters would not be sent again.
  EXPECT_EQ(item->filter_version_sent, 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains(pcpc_item_name(item)));
  // The filters that went out are the first ones of the list, in order.
  EXPECT_EQ(got[60 + 4 + 1], 128);
  // The first option's port is 1000, the one add_60_filters gave to its first filter.
  EXPECT_EQ(size_t(got[60 + 6]) << 8 | got[60 + 7], 1000u);
#ifdef ZV_HAVE_PCPSIM
  pcpsim::Request r = pcpsim::parse_request(got);
  EXPECT_EQ(r.options.filters.size(), (PCPC_MESSAGE_MAX - PCPC_MAP_LEN) / 24) << r.problem;
#endif
}

TEST_F(WireEncodeLimit, SixtyFiltersAndLongDescriptionWithAllOtherOptions) {
  item->iaddr = zvwire::mapped(192, 0, 2, 55);
  item->cfgflags = PCPC_CFG_PREFER_FAILURE;
  pcpc_item_extra_make(item, "test")->portset_wanted = 8;
  item->iprefixlen = 120;
  add_60_filters();
  // An installed older set: the clearing FILTER takes one of the places.
  item->filter_version_installed = 1;
  // Both versions are set by hand to stand for an earlier set that was sent and accepted, while
  // the 60 new filters have moved the wanted version past it.
  item->filter_version_sent = 1;
  ASSERT_EQ(pcpc_item_set_desc(item, long_desc.c_str(), 0), 0);
  zvtest::LogCapture log;
  Bytes got = encode(item, 3600);
  ASSERT_LE(got.size(), PCPC_MESSAGE_MAX);
  EXPECT_EQ(count_options(got, PCP_OPT_THIRD_PARTY), 1u);
  EXPECT_EQ(count_options(got, PCP_OPT_PREFER_FAILURE), 1u);
  EXPECT_EQ(count_options(got, PCP_OPT_PORT_SET), 1u);
  EXPECT_EQ(count_options(got, PCP_OPT_PREFIXLEN), 1u);
  // Taken off are MAP data and header, THIRD_PARTY (20), PREFER_FAILURE (4), port set (12) and
  // prefix length (8). The last two follow the filters on the wire, so their room has to be kept
  // free beforehand. 996 / 24 gives 41 places, one of them for the clearing filter.
  const size_t room = PCPC_MESSAGE_MAX - 60 - 20 - 4 - 12 - 8;
  EXPECT_EQ(count_options(got, PCP_OPT_FILTER), room / 24);
  // The first filter starts at 60 + 20 + 4 = 84, and its prefix length is the sixth byte, at 89.
  // Zero there marks the clearing filter.
  EXPECT_EQ(got[60 + 20 + 4 + 5], 0) << "the clearing FILTER comes first";
  EXPECT_EQ(item->filter_version_sent, 1u);
  // Filters were left out and the description did not fit either, but one request gives one log
  // line.
  EXPECT_EQ(log.lines().size(), 1u);
#ifdef ZV_HAVE_PCPSIM
  pcpsim::Request r = pcpsim::parse_request(got);
  EXPECT_TRUE(r.options.third_party.has_value()) << r.problem;
  EXPECT_TRUE(r.options.port_set.has_value());
  EXPECT_TRUE(r.options.prefix_length.has_value());
#endif
}

TEST_F(WireEncodeLimit, PeerWithLongDescription) {
  pcpitem *peer = fake.peer(&calls, "198.51.100.20", 5061);
  ASSERT_EQ(pcpc_item_set_desc(peer, long_desc.c_str(), 0), 0);
  Bytes got = encode(peer, 3600);
  EXPECT_EQ(got.size(), PCPC_MESSAGE_MAX);
  // PEER data ends at 80, so the option's length is at 82 and the text at 84, which leaves 1016
  // bytes of the 2000.
  EXPECT_EQ(size_t(got[82]) << 8 | got[83], PCPC_MESSAGE_MAX - 84);
}

}  // namespace
