// MAP and PEER answers: matching by nonce, protocol, internal port (and
// remote endpoint), what an answer changes in the item and when that counts
// as a change, the option scan, and answers cut short at every length.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "support/zvtest.h"
#include "wire/codec.h"
#include "wire/support/wire_support.h"

namespace {

using zvwire::Answer;
using zvwire::answer_for;
using zvwire::Bytes;
using zvwire::hex;
using zvwire::option;

// Joins encoded options in the given order. It adds no padding, so a part that another follows
// must already end on a four byte boundary.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds answers to the MAP and PEER parsers with no socket in between. FakeCtx collects what the
// items send, activate() returns that request, answer_for() turns it into an answer that fits, and
// deliver() picks the parser. After SetUp() the item is ACTIVATING and request holds its MAP
// request, so a test can start with an answer.
class WireAnswer : public ::testing::Test {
 protected:
  zvwire::FakeCtx fake{AF_INET, "192.0.2.1", "192.0.2.254"};
  zvwire::Calls calls;
  pcpitem *item = fake.map(&calls);
  Bytes request;

  // The item asks for a set of 16 ports, so that answers may grant one.
  void SetUp() override {
    ASSERT_EQ(pcpc_map_set_portrange(item, 16, 0), 0);
    request = activate(item);
  }

  // Activates an item and returns the one datagram it sends. If none came, the test has failed
  // already and 60 zero bytes keep the reads at fixed offsets in range.
  Bytes activate(pcpitem *it) {
    fake.clear_sent();
    EXPECT_EQ(pcpc_item_activate(it), 0);
    EXPECT_EQ(fake.sent().size(), 1u);
    return fake.sent().empty() ? Bytes(60, 0) : fake.sent().back();
  }
  void deliver(const Bytes &msg, pcpitem *list = nullptr) {
    // The low seven bits of byte 1 are the opcode, so 82, a PEER answer, gives 2. A message too
    // short to have an opcode goes to the MAP parser, which has to cope with lengths 0 and 1.
    if (msg.size() > 1 && (msg[1] & 0x7f) == 2)
      pcpc_answer_peer(list ? list : fake.transport()->items, msg.data(), msg.size());
    else
      pcpc_answer_map(list ? list : fake.transport()->items, msg.data(), msg.size());
  }
};

TEST_F(WireAnswer, SuccessMakesTheItemActiveWithWhatWasAssigned) {
  Answer a;
  a.lifetime = 7200;
  deliver(answer_for(request, a));
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_EQ(item->eport, htons(40000));
  EXPECT_TRUE(pcpaddr_equal(&item->eaddr, &a.eaddr));
  EXPECT_EQ(item->lifetime, 7200u);
  EXPECT_EQ(item->last_reply, uint32_t(ctimer_elapsedsecs()));
  EXPECT_EQ(calls.status, 1);
  EXPECT_EQ(calls.last_status, PCPRESULT_OK);
  EXPECT_EQ(fake.ctx()->epoch_known, 1u);
  EXPECT_EQ(fake.ctx()->server_epoch, 1000u);
}

// Golden answer first, then every shorter length: below 60 bytes nothing
// happens at all; from 60 on the answer applies with the options that are
// whole.
TEST_F(WireAnswer, EveryShorterLengthIsHandledCleanly) {
  Answer a;
  a.options = cat({option(PCP_OPT_PORT_SET, hex("0004 1f90 01")), option(PCP_OPT_PROXY_ERROR_IGNORED, {})});
  const Bytes golden = answer_for(request, a);
  // 60 bytes of MAP answer, then PORT_SET with 4 bytes of header and 5 of data padded to 12, then
  // an option without data in 4.
  ASSERT_EQ(golden.size(), 60u + 12 + 4);
  for (size_t len = 0; len < PCPC_MAP_LEN; len++) {
    deliver(Bytes(golden.begin(), golden.begin() + len));
    EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVATING)) << len;
    EXPECT_EQ(item->last_reply, 0u) << len;
  }
  EXPECT_EQ(calls.status, 0);
  deliver(golden);
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_EQ(pcpc_extra(item).portset_got, 4);
  EXPECT_EQ(item->proxy_error_ignored, 1);
}

// A change of the stored values reaches the caller through its
// changed_callback; an unchanged renewal does not call the caller at all.
struct ChangeCase {
  const char *name;
  Bytes first;   // options of the answer that made the item active
  Bytes second;  // options of the next answer
  uint16_t second_eport;
  bool changed;
};

const Bytes kPortSet4 = option(PCP_OPT_PORT_SET, hex("0004 1f90 00"));
const Bytes kPortSet4Odd = option(PCP_OPT_PORT_SET, hex("0004 1f90 01"));
const Bytes kPortSet8 = option(PCP_OPT_PORT_SET, hex("0008 1f90 00"));
const Bytes kPrefix120 = option(PCP_OPT_PREFIXLEN, hex("78"));
const Bytes kPrefix112 = option(PCP_OPT_PREFIXLEN, hex("70"));
const Bytes kIgnored = option(PCP_OPT_PROXY_ERROR_IGNORED, {});
const Bytes kIface7 = option(PCP_OPT_USED_IFACENR, hex("0007"));
const Bytes kIface9 = option(PCP_OPT_USED_IFACENR, hex("0009"));

// googletest calls this to print a parameter by its name instead of as raw bytes.
void PrintTo(const ChangeCase &c, std::ostream *os) {
  *os << c.name;
}

class WireAnswerChange : public WireAnswer, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(WireAnswerChange, ChangeFlag) {
  const ChangeCase &c = GetParam();
  Answer a;
  a.options = c.first;
  deliver(answer_for(request, a));
  ASSERT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
  ASSERT_EQ(calls.status, 1);
  a.options = c.second;
  a.eport = c.second_eport;
  a.epoch = 1010;
  deliver(answer_for(request, a));
  EXPECT_EQ(calls.changed, c.changed ? 1 : 0);
  EXPECT_EQ(calls.status, 1);
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
}

// Losing an option is judged by its kind: a missing USED_IFACENR is no change, while a missing
// PORT_SET, prefix or PROXY_ERROR_IGNORED is one. The table is built from the option constants
// above, which must stay ahead of it, since objects at namespace scope are initialised in the
// order of the file.
const ChangeCase kChangeCases[] = {
    {"NothingDiffers", cat({kPortSet4, kPrefix120, kIgnored, kIface7}), cat({kPortSet4, kPrefix120, kIgnored, kIface7}),
     40000, false},
    {"MissingUsedIfacenrAloneIsNoChange", kIface7, {}, 40000, false},
    {"UsedIfacenrFirstSeen", {}, kIface7, 40000, true},
    {"UsedIfacenrOtherValue", kIface7, kIface9, 40000, true},
    {"MissingProxyErrorIgnoredAfterOne", kIgnored, {}, 40000, true},
    {"ProxyErrorIgnoredNew", {}, kIgnored, 40000, true},
    {"PortSetSizeDiffers", kPortSet4, kPortSet8, 40000, true},
    {"PortSetParityDiffers", kPortSet4, kPortSet4Odd, 40000, true},
    {"PortSetGone", kPortSet4, {}, 40000, true},
    {"PortSetNew", {}, kPortSet4, 40000, true},
    {"PrefixDiffers", kPrefix120, kPrefix112, 40000, true},
    {"PrefixGone", kPrefix120, {}, 40000, true},
    {"ExternalPortDiffers", {}, {}, 40001, true},
    {"OptionOrderDoesNotMatter", cat({kIgnored, kPortSet4}), cat({kPortSet4, kIgnored}), 40000, false},
};

INSTANTIATE_TEST_SUITE_P(Table, WireAnswerChange, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase> &p) { return std::string(p.param.name); });

TEST_F(WireAnswer, ExternalAddressChangeCounts) {
  deliver(answer_for(request, Answer{}));
  Answer a;
  a.eaddr = zvwire::mapped(203, 0, 113, 8);
  deliver(answer_for(request, a));
  EXPECT_EQ(calls.changed, 1);
  EXPECT_TRUE(pcpaddr_equal(&item->eaddr, &a.eaddr));
}

TEST_F(WireAnswer, OptionValuesAreStoredAsReceived) {
  Answer a;
  a.options = cat({option(PCP_OPT_PORT_SET, hex("0010 2000 ff")), kPrefix120, kIface7});
  deliver(answer_for(request, a));
  EXPECT_EQ(pcpc_extra(item).portset_got, 16);
  EXPECT_EQ(pcpc_extra(item).portset_first, htons(0x2000));
  EXPECT_EQ(pcpc_extra(item).portset_parity_got, 1);
  EXPECT_EQ(item->reply_prefixlen, 120);
  const uint8_t raw[2] = {0x00, 0x07};
  uint16_t expected;
  std::memcpy(&expected, raw, 2);
  EXPECT_EQ(item->used_ifacenr, expected);
  EXPECT_TRUE(item->ifaceflags & PCPC_IFACE_USED_IFACENR);
}

// A granted port set is held to the request. Rows: the set asked for, the
// PORT_SET of the answer (size, first internal port, parity), the assigned
// external port, and what becomes of the answer.
struct PortSetRow {
  const char *name;
  uint16_t wanted;  // 0: the item asks a single port
  const char *option;
  uint16_t eport;
  // TAKEN stores the set; IGNORED makes the item active without it; DROPPED leaves the item as if
  // no answer had come.
  enum { TAKEN, IGNORED, DROPPED } outcome;
};
void PrintTo(const PortSetRow &r, std::ostream *os) {
  *os << r.name;
}
class WireAnswerPortSet : public WireAnswer, public ::testing::WithParamInterface<PortSetRow> {};

TEST_P(WireAnswerPortSet, HeldToTheRequest) {
  const PortSetRow &row = GetParam();
  // A separate item, since the fixture's own asks for 16 ports. Port 9000 is 0x2328, the first
  // port in most rows, and the nonce base keeps the two items apart.
  pcpitem *asking = fake.map(&calls, 9000, 0x60);
  if (row.wanted) {
    ASSERT_EQ(pcpc_map_set_portrange(asking, row.wanted, 0), 0);
  }
  const Bytes req = activate(asking);
  Answer a;
  a.eport = row.eport;
  a.options = option(PCP_OPT_PORT_SET, hex(row.option));
  deliver(answer_for(req, a));
  if (row.outcome == PortSetRow::DROPPED) {
    EXPECT_EQ(asking->state, uint32_t(PCPC_STATE_ACTIVATING)) << "a malformed answer is no answer";
    EXPECT_EQ(asking->last_reply, 0u);
    EXPECT_EQ(pcpc_extra(asking).portset_got, 0);
    EXPECT_EQ(fake.ctx()->epoch_known, 0u);
    return;
  }
  EXPECT_EQ(asking->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_EQ(asking->eport, htons(row.eport));
  if (row.outcome == PortSetRow::IGNORED) {
    EXPECT_EQ(pcpc_extra(asking).portset_got, 0);
    EXPECT_EQ(pcpc_extra(asking).portset_first, 0);
    EXPECT_EQ(pcpc_extra(asking).portset_parity_got, 0);
  } else {
    EXPECT_NE(pcpc_extra(asking).portset_got, 0);
  }
}

// A set must not be larger than asked for, must not be empty, and its last port must fit on both
// sides. Four ports from fffc end at 65535 and pass; from fffd they would end at 65536. In the
// same way external port 65533 plus 3 is too high. An item that asked for no set is not bound by
// this: the answer counts and its PORT_SET is passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, WireAnswerPortSet,
    ::testing::Values(PortSetRow{"AsGranted", 4, "0004 2328 00", 40000, PortSetRow::TAKEN},
                      PortSetRow{"Smaller", 4, "0002 2328 00", 40000, PortSetRow::TAKEN},
                      PortSetRow{"EndsAt65535", 4, "0004 fffc 00", 65532, PortSetRow::TAKEN},
                      PortSetRow{"Larger", 4, "0005 2328 00", 40000, PortSetRow::DROPPED},
                      PortSetRow{"AllPorts", 4, "ffff 2328 00", 8080, PortSetRow::DROPPED},
                      PortSetRow{"NoPorts", 4, "0000 2328 00", 40000, PortSetRow::DROPPED},
                      PortSetRow{"InternalPast65535", 4, "0004 fffd 00", 40000, PortSetRow::DROPPED},
                      PortSetRow{"ExternalPast65535", 4, "0004 2328 00", 65533, PortSetRow::DROPPED},
                      PortSetRow{"NoneAsked", 0, "0004 2328 00", 40000, PortSetRow::IGNORED},
                      PortSetRow{"NoneAskedAllPorts", 0, "ffff 2328 00", 40000, PortSetRow::IGNORED}),
    [](const ::testing::TestParamInfo<PortSetRow> &p) { return std::string(p.param.name); });

TEST_F(WireAnswer, ErrorCodeCompletesWithoutEpochCheck) {
  Answer a;
  a.result = 8;  // NO_RESOURCES: short-term
  deliver(answer_for(request, a));
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ERRORCHECK));
  EXPECT_EQ(item->result_code, 8);
  EXPECT_EQ(fake.ctx()->epoch_known, 0u);
  EXPECT_NE(item->last_reply, 0u);
}

TEST_F(WireAnswer, LongTermErrorEndsTheItem) {
  Answer a;
  a.result = 3;  // MALFORMED_REQUEST
  deliver(answer_for(request, a));
  // The item is gone after this answer, so the checks use the counters and the item count and
  // leave the pointer alone.
  EXPECT_EQ(calls.deleted, 1);
  EXPECT_EQ(calls.last_deleted, PCPRESULT_ERROR);
  EXPECT_EQ(fake.item_count(), 0u);
}

TEST_F(WireAnswer, TwoItemsOnTheSamePortGetOnlyTheirOwnAnswers) {
  zvwire::Calls calls_b;
  pcpitem *b = fake.map(&calls_b, 8080, 0x20);
  Bytes request_b = activate(b);
  Answer a;
  a.eport = 41000;
  // The second item is answered first: matching by port alone could give this answer to the wrong
  // one.
  deliver(answer_for(request_b, a));
  EXPECT_EQ(b->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_EQ(b->eport, htons(41000));
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVATING));
  EXPECT_EQ(calls.status, 0);
  a.eport = 42000;
  deliver(answer_for(request, a));
  EXPECT_EQ(item->eport, htons(42000));
  EXPECT_EQ(b->eport, htons(41000));
  EXPECT_EQ(calls.status, 1);
  EXPECT_EQ(calls_b.status, 1);
}

TEST_F(WireAnswer, MismatchedFieldsAreDropped) {
  struct Mismatch {
    size_t offset;
    const char *what;
  };
  // The nonce fills bytes 24 to 35, the protocol is byte 36 and the internal port bytes 40 and 41.
  // Flipping one bit in a fresh answer shows that each of them takes part in the match.
  for (Mismatch m : {Mismatch{24, "nonce first byte"}, Mismatch{35, "nonce last byte"}, Mismatch{36, "protocol"},
                     Mismatch{40, "internal port"}, Mismatch{41, "internal port low byte"}}) {
    Bytes msg = answer_for(request, Answer{});
    msg[m.offset] ^= 0x01;
    deliver(msg);
    EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVATING)) << m.what;
    EXPECT_EQ(item->last_reply, 0u) << m.what;
  }
  Bytes as_peer = answer_for(request, Answer{});
  // Now a PEER answer, made 80 bytes long so that it is not dropped just for its length.
  as_peer[1] = 0x82;
  as_peer.resize(80, 0);
  deliver(as_peer);
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVATING)) << "a PEER answer never matches a MAP item";
}

class WirePeerAnswer : public WireAnswer {
 protected:
  zvwire::Calls peer_calls;
  pcpitem *peer = fake.peer(&peer_calls, "198.51.100.20", 5061, 5060);
  // Runs while the fixture is constructed, before SetUp(). It has to be a copy, because the
  // activation in SetUp() clears the list of sent datagrams.
  Bytes peer_request = activate(peer);
};

TEST_F(WirePeerAnswer, MatchedByRemoteEndpointAndGivesExternalAddressAt44) {
  Answer a;
  a.eaddr = zvwire::mapped(203, 0, 113, 99);
  a.eport = 6000;
  Bytes msg = answer_for(peer_request, a);
  ASSERT_EQ(msg.size(), 80u);
  deliver(msg);
  EXPECT_EQ(peer->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_TRUE(pcpaddr_equal(&peer->eaddr, &a.eaddr));
  EXPECT_EQ(peer->eport, htons(6000));
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVATING));
}

TEST_F(WirePeerAnswer, OtherRemoteEndpointIsDropped) {
  // Remote port at 60 and 61, remote address from 64 to 79: the first and last byte of each.
  for (size_t offset : {60u, 61u, 64u, 79u}) {
    Bytes msg = answer_for(peer_request, Answer{});
    msg[offset] ^= 0x80;
    deliver(msg);
    EXPECT_EQ(peer->state, uint32_t(PCPC_STATE_ACTIVATING)) << offset;
  }
  Bytes shorter = answer_for(peer_request, Answer{});
  // Covers 60 to 79 as well, lengths that would do for a MAP answer but lack a part of the remote
  // endpoint.
  for (size_t len = 0; len < PCPC_PEER_LEN; len++) deliver(Bytes(shorter.begin(), shorter.begin() + len));
  EXPECT_EQ(peer->state, uint32_t(PCPC_STATE_ACTIVATING));
  EXPECT_EQ(peer->last_reply, 0u);
}

TEST_F(WirePeerAnswer, OnlyOptions101And102AreRead) {
  Answer a;
  a.options = cat({kPortSet4, kPrefix120, kIgnored, kIface7});
  deliver(answer_for(peer_request, a));
  EXPECT_EQ(pcpc_extra(peer).portset_got, 0);
  EXPECT_EQ(peer->reply_prefixlen, 0);
  EXPECT_EQ(peer->proxy_error_ignored, 1);
  EXPECT_TRUE(peer->ifaceflags & PCPC_IFACE_USED_IFACENR);
}

// The option scan on its own.
class WireScan : public ::testing::Test {
 protected:
  // Puts the options behind 60 zero bytes that stand for the fixed part of a MAP answer and scans
  // from there. o is not set beforehand, so the scan has to fill its fields itself, found or not.
  pcpc_answer_options scan(const Bytes &options) {
    Bytes msg(PCPC_MAP_LEN, 0);
    msg.insert(msg.end(), options.begin(), options.end());
    pcpc_answer_options o;
    pcpc_scan_answer_options(msg.data(), msg.size(), PCPC_MAP_LEN, &o);
    return o;
  }
};

TEST_F(WireScan, FirstValidOptionOfEachCodeWins) {
  // The first PORT_SET has 4 of 5 data bytes and the first USED_IFACENR 1 of 2. Both are skipped,
  // so the next of each code wins: size 8 and number 9. Of the prefixes the first, 0x70, is valid
  // and stays.
  pcpc_answer_options o =
      scan(cat({option(PCP_OPT_PORT_SET, hex("0002 1f90")), kPortSet8, kPortSet4,
                option(PCP_OPT_USED_IFACENR, hex("05")), kIface9, kIface7, kPrefix112, kPrefix120}));
  EXPECT_TRUE(o.port_set);
  EXPECT_EQ(o.portset_size, 8);
  EXPECT_TRUE(o.used_ifacenr);
  EXPECT_EQ(o.used_ifacenr_value, htons(9));
  EXPECT_EQ(o.prefixlen_value, 0x70);
  EXPECT_FALSE(o.proxy_error_ignored);
}

TEST_F(WireScan, ShortOptionsDoNotCount) {
  // PORT_SET needs 5 bytes of data, PREFIXLEN 1 and USED_IFACENR 2; each is one byte short here.
  pcpc_answer_options o =
      scan(cat({option(PCP_OPT_PORT_SET, hex("0002 1f90")), option(PCP_OPT_PREFIXLEN, {}),
                option(PCP_OPT_USED_IFACENR, hex("05")), option(PCP_OPT_PROXY_ERROR_IGNORED, hex("01020304 05"))}));
  EXPECT_FALSE(o.port_set);
  EXPECT_FALSE(o.prefixlen);
  EXPECT_FALSE(o.used_ifacenr);
  EXPECT_TRUE(o.proxy_error_ignored) << "101 counts with any length";
}

TEST_F(WireScan, LengthRunningPastTheEndStopsTheScan) {
  Bytes bad = {PCP_OPT_THIRD_PARTY, 0, 0x01, 0x00, 1, 2, 3, 4};  // says 256 bytes
  // Where the bad option ends is unknown, so nothing behind it can be read; what stands before it
  // still counts.
  pcpc_answer_options o = scan(cat({kIgnored, bad, kPortSet4}));
  EXPECT_TRUE(o.proxy_error_ignored);
  EXPECT_FALSE(o.port_set);
}

TEST_F(WireScan, LastOptionWithoutPaddingStillCounts) {
  // 9 bytes with no padding to 12: the data is whole, and the message may end there.
  Bytes unpadded = {PCP_OPT_PORT_SET, 0, 0, 5, 0x00, 0x04, 0x1f, 0x90, 0x01};
  pcpc_answer_options o = scan(unpadded);
  EXPECT_TRUE(o.port_set);
  EXPECT_EQ(o.portset_parity, 1);
}

TEST_F(WireScan, UnknownAndThirdPartyOptionsArePassedOver) {
  // Skipping needs length plus padding: 20 bytes for THIRD_PARTY, 8 for code 200 with its 2 data
  // bytes and 24 for FILTER, so USED_IFACENR starts at 52.
  pcpc_answer_options o = scan(cat({option(PCP_OPT_THIRD_PARTY, Bytes(16, 0xaa)), option(200, hex("0102")),
                                    option(PCP_OPT_FILTER, Bytes(20, 0)), kIface7}));
  EXPECT_TRUE(o.used_ifacenr);
  EXPECT_EQ(o.used_ifacenr_value, htons(7));
}

// Golden options, then every shorter length: an option counts exactly when
// its header and data are inside the message.
TEST_F(WireScan, EveryShorterLengthKeepsTheWholeOptions) {
  const Bytes opts = cat({kIgnored, kPortSet4Odd, kPrefix120, kIface7});
  // The data ends before the padding does. PORT_SET starts at 4 and ends at 13, is padded to 16,
  // PREFIXLEN then ends at 21, is padded to 24, and USED_IFACENR ends at 30.
  const size_t ends[] = {4, 4 + 9, 16 + 5, 24 + 6};  // end of each option's data
  for (size_t len = 0; len <= opts.size(); len++) {
    pcpc_answer_options o = scan(Bytes(opts.begin(), opts.begin() + len));
    EXPECT_EQ(o.proxy_error_ignored, len >= ends[0]) << len;
    EXPECT_EQ(o.port_set, len >= ends[1]) << len;
    // A later option is reached only when the padding before it is there.
    EXPECT_EQ(o.prefixlen, len >= ends[2]) << len;
    EXPECT_EQ(o.used_ifacenr, len >= ends[3]) << len;
  }
}

TEST_F(WireScan, OffsetBeyondTheMessageFindsNothing) {
  Bytes msg(10, 0);
  pcpc_answer_options o;
  pcpc_scan_answer_options(msg.data(), msg.size(), PCPC_MAP_LEN, &o);
  EXPECT_FALSE(o.port_set || o.prefixlen || o.proxy_error_ignored || o.used_ifacenr);
}

}  // namespace

namespace {

uint16_t be16_at(const Bytes &b, size_t at) {
  return uint16_t(b[at] << 8 | b[at + 1]);
}
bool addr_at(const Bytes &b, size_t at, const pcpaddr &want) {
  return std::memcmp(b.data() + at, want.b, 16) == 0;
}

// Until the server granted the mapping a request suggests what the caller
// wanted; every later one (renewal, refresh, errorcheck retry) suggests
// what the server assigned, so that a server that lost its state makes the
// same mapping again. A removal suggests port 0.
TEST_F(WireAnswer, RequestsAfterAGrantSuggestTheAssignedEndpoint) {
  struct Row {
    const char *name;
    uint16_t wanted_port;
    pcpaddr wanted_addr;
  };
  pcpaddr any{};
  pcpaddr_set_unspecified(AF_INET, &any);
  for (const Row &row : {Row{"nothing wanted", 0, any}, Row{"-x wanted", 19000, zvwire::mapped(198, 51, 100, 7)}}) {
    SCOPED_TRACE(row.name);
    zvwire::Calls c;
    pcpitem *it = fake.map(&c, 9000, 0x60);
    it->wanted_eport = htons(row.wanted_port);
    // Both fields are set by hand in network order; before the grant eport holds the wanted port
    // and the answer then overwrites it.
    it->eport = it->wanted_eport;
    ASSERT_TRUE(pcpc_item_keep_wanted_eaddr(it, &row.wanted_addr, "test"));
    Bytes first = activate(it);
    EXPECT_EQ(be16_at(first, 42), row.wanted_port);
    EXPECT_TRUE(addr_at(first, 44, row.wanted_addr));
    Answer a;  // 203.0.113.7:40000
    deliver(answer_for(first, a));
    ASSERT_EQ(it->state, uint32_t(PCPC_STATE_ACTIVE));

    fake.clear_sent();
    pcpc_item_execute(it, 1, 0, 0);  // a renewal
    // A short-term error: the item must keep the endpoint it was assigned, or the retry would
    // suggest the wanted one again.
    pcpc_item_complete(it, PCPRESULT_ERROR, 8);
    pcpc_item_execute(it, 1, 0, 0);  // an errorcheck retry
    pcpc_item_execute(it, 0, 0, 0);  // the removal
    ASSERT_EQ(fake.sent().size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(be16_at(fake.sent()[i], 42), 40000) << i;
      EXPECT_TRUE(addr_at(fake.sent()[i], 44, a.eaddr)) << i;
    }
    EXPECT_EQ(be16_at(fake.sent()[2], 42), 0);
    // Finishes the removal, since the next row makes an item with the same port and nonce base.
    pcpc_item_complete(it, PCPRESULT_OK, 0);
  }
}

// A mapping of all protocols carries internal port 0 (also as the first
// port of its port set), and the server's answer with port 0 is its own.
TEST_F(WireAnswer, AllProtocolsCarryInternalPortZero) {
  zvwire::Calls c;
  pcpitem *it = fake.map(&c, 80, 0x70);
  // Changed after the creation, so the item still has port 80 and the request must send 0 in its
  // place.
  it->protocol = 0;
  pcpc_item_extra_make(it, "test")->portset_wanted = 4;
  Bytes req = activate(it);
  EXPECT_EQ(req[36], 0);
  EXPECT_EQ(be16_at(req, 40), 0);
  // 60 bytes of MAP request and 12 of PORT_SET: the option starts at 60, its size field is at 64
  // and its first port at 66.
  ASSERT_EQ(req.size(), 72u);
  EXPECT_EQ(req[60], 130);         // PORT_SET
  EXPECT_EQ(be16_at(req, 66), 0);  // its first internal port
  // The answer repeats port 0 from the request, so the match has to use the port as sent and not
  // the 80 of the item.
  deliver(answer_for(req, Answer{}));
  EXPECT_EQ(it->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_EQ(c.status, 1);
}

}  // namespace

namespace {

// An error answer's lifetime reaches the item: it holds the item's retries
// back for that long (capped), and an error without one holds nothing.
TEST_F(WireAnswer, ErrorLifetimeHoldsTheRetriesBack) {
  zvrt_clock_set_manual(1);  // the hold is compared to the millisecond
  struct Row {
    uint32_t lifetime;
    uint64_t hold_ms;
  };
  // A lifetime of 30 s holds for 30000 ms, 0 holds nothing, and 7200 s is cut to
  // PCPC_ERROR_HOLD_MAX_S.
  for (const Row &row : {Row{30, 30000}, Row{0, 0}, Row{7200, uint64_t{PCPC_ERROR_HOLD_MAX_S} * 1000}}) {
    SCOPED_TRACE(row.lifetime);
    zvwire::Calls c;
    pcpitem *it = fake.map(&c, 9100, 0x50);
    Answer a;
    a.result = 2;  // NOT_AUTHORIZED: short-term
    a.lifetime = row.lifetime;
    deliver(answer_for(activate(it), a));
    ASSERT_EQ(it->state, uint32_t(PCPC_STATE_ERRORCHECK));
    EXPECT_EQ(pcpc_item_retry_held(it), row.hold_ms != 0);
    if (row.hold_ms) {
      EXPECT_EQ(it->error_hold_ms, zvrt_clock_now_ms() + row.hold_ms);
    }
    // The next row uses the same port and nonce base, so this item must not stay to catch its
    // answer.
    pcpc_item_delete(it);
  }
  zvrt_clock_set_manual(0);
}

}  // namespace
