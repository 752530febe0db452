// What an item's status record says: a table of item → record, built the
// way pcpc_item_publish_status builds it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "items/item.h"
#include "status/itemstatus.h"
#include "status/status_support.h"
#include "support/zvtest.h"

namespace {

using zvstatus::v4;

// Despite its name, v4 parses IPv6 text too, and the family it returns selects the conversion.
// Since a failed conversion is reported through EXPECT_EQ, this must run inside a test; the table
// therefore calls it from lambdas, not from its initializers.
pcpaddr pa(const char *text) {
  inaddr in = v4(text);
  pcpaddr out{};
  EXPECT_EQ(inaddr2pcpaddr(in.family, &in, &out), 0) << text;
  return out;
}

char g_desc[] = "game console";

// An active MAP item of UDP port 5000 of 192.168.1.10, mapped to
// 203.0.113.5:800.
// The extra record of the item base_item() makes (one test item at a time).
pcpc_item_extra g_extra;

// Each call resets the shared g_extra and points the new item at it, so a second call changes what
// an earlier item sees. Ports are stored in network byte order here, while the expected records
// hold them in host order.
pcpitem base_item() {
  pcpitem it{};
  g_extra = pcpc_item_extra{};
  it.extra = &g_extra;
  it.opcode = PCPC_OPCODE_MAP;
  it.state = PCPC_STATE_ACTIVE;
  it.protocol = 17;
  it.iaddr = pa("192.168.1.10");
  it.iport = htons(5000);
  it.eaddr = pa("203.0.113.5");
  it.eport = htons(800);
  it.wanted_eport = htons(800);
  it.wanted_lifetime = 3600;
  it.lifetime = 3600;
  it.uniqid = 7;
  it.itemtype = PCPITEMTYPE_UPNP;
  it.cfgflags = PCPC_CFG_ONLY_LOCAL;
  // An outcome is set although the item is active: base_record() leaves result and result_code at
  // their defaults, so the non-error cases also prove that a stale outcome stays out of the
  // record.
  it.result = PCPRESULT_NO_ANSWER;
  it.result_code = 8;
  it.extra->desc = g_desc;
  // The length excludes the terminating zero, so it is 12 for this text.
  it.extra->desclen = static_cast<uint16_t>(std::strlen(g_desc));
  return it;
}

// What base_item() publishes (as_error 0).
void base_record(pcpitemstatus &s) {
  // The record passed in must come fresh from pcpitemstatus_getcfg: fields not assigned here, such
  // as result, the remote side and the prefix lengths, are expected to keep the defaults it gave
  // them.
  s.uniqid = 7;
  s.is_map = 1;
  s.itemtype = PCPITEMTYPE_UPNP;
  s.protocol = 17;
  s.iaddr = v4("192.168.1.10");
  // Without caddr_set in the item, caddr repeats the internal address.
  s.caddr = v4("192.168.1.10");
  s.iport = 5000;
  // An end port equal to the start port describes a single port, which is what a port set size of
  // 0 gives.
  s.iport_end = 5000;
  // The base item has no interface flag set, and that is reported as -1, not as 0.
  s.ifacenr = -1;
  s.lifetime = 3600;
  s.state = pcpitemstate_active;
  s.eaddr = v4("203.0.113.5");
  s.eport = 800;
  s.eport_end = 800;
  s.flags = PCPC_CFG_ONLY_LOCAL;
}

// A record without the external side, as error and non-active records are.
void no_external(pcpitemstatus &s) {
  // Must run after base_record(), which fills these fields. The item itself still has its external
  // address and port, so the cases using this prove that the state, not missing data, keeps them
  // out.
  s.eaddr = inaddr{};
  s.eport = 0;
  s.eport_end = 0;
}

// One row of the table. Item and expected record both start from their base form, and the two
// functions apply just the differences. The description is kept apart because the expected
// record's own desc pointer has to be put back before that record is freed.
struct Case {
  const char *name;
  std::function<void(pcpitem &)> item;  // changes to base_item()
  int as_error;
  std::function<void(pcpitemstatus &)> record;  // changes to base_record()
  const char *desc;                             // expected description
};

// googletest finds this overload by argument type and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

void set_state(pcpitem &it, uint32_t state) {
  it.state = static_cast<uint8_t>(state);
}

// Rows are independent, because base_item() and base_record() are rebuilt for each. A row whose
// record function is empty claims that its change to the item makes no difference to the record.
const Case kCases[] = {
    {"active_map", [](pcpitem &) {}, 0, [](pcpitemstatus &) {}, "game console"},
    {"renewing_reports_active", [](pcpitem &it) { set_state(it, PCPC_STATE_RENEWING); }, 0, [](pcpitemstatus &) {},
     "game console"},
    {"activating", [](pcpitem &it) { set_state(it, PCPC_STATE_ACTIVATING); }, 0,
     [](pcpitemstatus &s) {
       s.state = pcpitemstate_activating;
       no_external(s);
     },
     "game console"},
    {"allocated_not_active", [](pcpitem &it) { set_state(it, PCPC_STATE_ALLOCATED); }, 0,
     [](pcpitemstatus &s) {
       s.state = pcpitemstate_not_active;
       no_external(s);
     },
     "game console"},
    {"deactivating_not_active", [](pcpitem &it) { set_state(it, PCPC_STATE_DEACTIVATING); }, 0,
     [](pcpitemstatus &s) {
       s.state = pcpitemstate_not_active;
       no_external(s);
     },
     "game console"},
    {"deleting_not_active", [](pcpitem &it) { set_state(it, PCPC_STATE_DELETING); }, 0,
     [](pcpitemstatus &s) {
       s.state = pcpitemstate_not_active;
       no_external(s);
     },
     "game console"},
    {"freeing_not_active", [](pcpitem &it) { set_state(it, PCPC_STATE_FREEING); }, 0,
     [](pcpitemstatus &s) {
       s.state = pcpitemstate_not_active;
       no_external(s);
     },
     "game console"},
    {"errorcheck_reports_error", [](pcpitem &it) { set_state(it, PCPC_STATE_ERRORCHECK); }, 0,
     [](pcpitemstatus &s) {
       // This state alone makes an error record with the stored outcome, even though as_error is
       // 0.
       s.state = pcpitemstate_error;
       s.result = PCPRESULT_NO_ANSWER;
       s.result_code = 8;
       no_external(s);
     },
     "game console"},
    {"unknown_state_keeps_default", [](pcpitem &it) { set_state(it, 9); }, 0,
     [](pcpitemstatus &s) {
       // A state value without a mapping of its own must still give a usable record: not active
       // and without an external side.
       s.state = pcpitemstate_not_active;
       no_external(s);
     },
     "game console"},
    {"as_error_carries_the_outcome", [](pcpitem &) {}, 1,
     [](pcpitemstatus &s) {
       // as_error takes precedence over the item's state: the item is active, yet the record says
       // error and drops the external side.
       s.state = pcpitemstate_error;
       s.result = PCPRESULT_NO_ANSWER;
       s.result_code = 8;
       no_external(s);
     },
     "game console"},
    {"as_error_of_an_allocated_item", [](pcpitem &it) { set_state(it, PCPC_STATE_ALLOCATED); }, 1,
     [](pcpitemstatus &s) {
       s.state = pcpitemstate_error;
       s.result = PCPRESULT_NO_ANSWER;
       s.result_code = 8;
       no_external(s);
     },
     "game console"},
    {"portset_got_16", [](pcpitem &it) { it.extra->portset_got = 16; }, 0, [](pcpitemstatus &s) { s.eport_end = 815; },
     "game console"},
    {"portset_got_wraps_in_16_bits",
     [](pcpitem &it) {
       // The end port is start + size - 1, kept in 16 bits: 65530 + 10 - 1 = 65539, and 65539 -
       // 65536 = 3.
       it.eport = htons(65530);
       it.extra->portset_got = 10;
     },
     0,
     [](pcpitemstatus &s) {
       s.eport = 65530;
       s.eport_end = 3;
     },
     "game console"},
    {"portset_wanted_10", [](pcpitem &it) { it.extra->portset_wanted = 10; }, 0,
     [](pcpitemstatus &s) { s.iport_end = 5009; }, "game console"},
    {"portset_wanted_wraps_in_16_bits",
     [](pcpitem &it) {
       // The internal range wraps the same way: 65535 + 2 - 1 = 65536, which becomes 0 in 16 bits.
       it.iport = htons(65535);
       it.extra->portset_wanted = 2;
     },
     0,
     [](pcpitemstatus &s) {
       s.iport = 65535;
       s.iport_end = 0;
     },
     "game console"},
    {"ipv4_prefixes_count_ipv4_bits",
     [](pcpitem &it) {
       // Item prefix lengths count bits of a 128-bit address, in which an IPv4 address occupies
       // the last 32. The record counts IPv4 bits, so 96 is subtracted: 120 - 96 = 24 and 112 - 96
       // = 16.
       it.iprefixlen = 120;
       it.reply_prefixlen = 112;
     },
     0,
     [](pcpitemstatus &s) {
       s.iprefixlen = 24;
       s.eprefixlen = 16;
     },
     "game console"},
    {"ipv4_prefix_96_is_0", [](pcpitem &it) { it.iprefixlen = 96; }, 0, [](pcpitemstatus &s) { s.iprefixlen = 0; },
     "game console"},
    {"ipv4_prefix_0_stays_0", [](pcpitem &it) { it.reply_prefixlen = 0; }, 0, [](pcpitemstatus &) {}, "game console"},
    // A stored IPv4 length below 96 cannot be an IPv4 prefix; it is not
    // wrapped round to a value above 160.
    {"ipv4_prefix_below_96_not_wrapped", [](pcpitem &it) { it.reply_prefixlen = 24; }, 0,
     [](pcpitemstatus &s) { s.eprefixlen = 24; }, "game console"},
    {"ipv6_prefixes_unchanged",
     [](pcpitem &it) {
       it.iaddr = pa("2001:db8:1::10");
       it.eaddr = pa("2001:db8:ff::");
       // The same 120 that becomes 24 for an IPv4 address stays 120 here, because the address is
       // IPv6.
       it.iprefixlen = 120;
       it.reply_prefixlen = 56;
     },
     0,
     [](pcpitemstatus &s) {
       s.iaddr = v4("2001:db8:1::10");
       s.caddr = v4("2001:db8:1::10");
       s.eaddr = v4("2001:db8:ff::");
       s.iprefixlen = 120;
       s.eprefixlen = 56;
     },
     "game console"},
    {"no_end_reports_infinite", [](pcpitem &it) { it.wanted_lifetime = INFINITE_LIFETIME; }, 0,
     [](pcpitemstatus &s) { s.lifetime = 184549375; }, "game console"},
    {"lifetime_capped_at_infinite", [](pcpitem &it) { it.wanted_lifetime = 0xffffffffu; }, 0,
     [](pcpitemstatus &s) { s.lifetime = 184549375; }, "game console"},
    {"caddr_when_set",
     [](pcpitem &it) {
       // The flag decides, not the address: the next row stores the same address without caddr_set
       // and expects the internal address.
       it.extra->caddr = pa("192.168.1.77");
       it.extra->caddr_set = 1;
     },
     0, [](pcpitemstatus &s) { s.caddr = v4("192.168.1.77"); }, "game console"},
    {"caddr_ignored_when_not_set", [](pcpitem &it) { it.extra->caddr = pa("192.168.1.77"); }, 0, [](pcpitemstatus &) {},
     "game console"},
    {"ifacenr_of_the_last_answer_over_the_configured",
     [](pcpitem &it) {
       // With both flags set, the used number 7 wins over the configured 3.
       it.ifaceflags = PCPC_IFACE_IFACENR | PCPC_IFACE_USED_IFACENR;
       it.extra->ifacenr = 3;
       it.used_ifacenr = 7;
     },
     0, [](pcpitemstatus &s) { s.ifacenr = 7; }, "game console"},
    {"ifacenr_configured",
     [](pcpitem &it) {
       // used_ifacenr holds a 7 here too, but without PCPC_IFACE_USED_IFACENR it must be ignored
       // and the configured 3 reported.
       it.ifaceflags = PCPC_IFACE_IFACENR;
       it.extra->ifacenr = 3;
       it.used_ifacenr = 7;
     },
     0, [](pcpitemstatus &s) { s.ifacenr = 3; }, "game console"},
    {"ifacenr_none", [](pcpitem &it) { it.extra->ifacenr = 3; }, 0, [](pcpitemstatus &s) { s.ifacenr = -1; },
     "game console"},
    {"use_ifaceaddr", [](pcpitem &it) { it.ifaceflags = PCPC_IFACE_USE_IFACEADDR; }, 0,
     [](pcpitemstatus &s) { s.use_ifaceaddr = 1; }, "game console"},
    {"peer_reports_the_remote",
     [](pcpitem &it) {
       it.opcode = PCPC_OPCODE_PEER;
       it.extra->raddr = pa("198.51.100.4");
       it.extra->rport = htons(443);
     },
     0,
     [](pcpitemstatus &s) {
       s.is_map = 0;
       s.raddr = v4("198.51.100.4");
       s.rport = 443;
     },
     "game console"},
    {"map_leaves_the_remote_out",
     [](pcpitem &it) {
       // The remote side is filled in but the opcode is still MAP, so the record must not show it.
       it.extra->raddr = pa("198.51.100.4");
       it.extra->rport = htons(443);
     },
     0, [](pcpitemstatus &) {}, "game console"},
    {"flags_masked_with_7", [](pcpitem &it) { it.cfgflags = 0xff; }, 0, [](pcpitemstatus &s) { s.flags = 7; },
     "game console"},
    {"proxy_error_ignored_is_0_or_1", [](pcpitem &it) { it.proxy_error_ignored = 5; }, 0,
     [](pcpitemstatus &s) { s.proxy_error_ignored = 1; }, "game console"},
    {"itemtype_and_uniqid",
     [](pcpitem &it) {
       it.itemtype = PCPITEMTYPE_LETSENCRYPT;
       it.uniqid = 0xfffffffe;
     },
     0,
     [](pcpitemstatus &s) {
       s.itemtype = PCPITEMTYPE_LETSENCRYPT;
       s.uniqid = 0xfffffffe;
     },
     "game console"},
    {"no_desc_is_empty",
     [](pcpitem &it) {
       // A missing description is expected as an empty string, not as a null pointer.
       it.extra->desc = nullptr;
       it.extra->desclen = 0;
     },
     0, [](pcpitemstatus &) {}, ""},
    {"desc_copied_by_its_length", [](pcpitem &it) { it.extra->desclen = 4; }, 0, [](pcpitemstatus &) {}, "game"},
};

// Brackets each case with the count of live allocations, so a record or description that is not
// freed fails the case that leaked it.
class PublishFill : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { live_ = zvrt_alloc_live(); }
  void TearDown() override {
    // Switches off any allocation failure still armed, so that it cannot reach the next test.
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(zvrt_alloc_live(), live_);
  }
  long live_ = 0;
};

TEST_P(PublishFill, RecordOfTheItem) {
  const Case &c = GetParam();
  pcpitem item = base_item();
  c.item(item);
  // Both records start from the same defaults, so a field that neither the fill nor the
  // expectation touches compares equal.
  pcpitemstatus *got = pcpitemstatus_getcfg();
  pcpitemstatus *want = pcpitemstatus_getcfg();
  ASSERT_NE(got, nullptr);
  ASSERT_NE(want, nullptr);
  pcpc_item_status_fill(&item, c.as_error, got);
  // The base values go in first because the row's function overrides some of them.
  base_record(*want);
  c.record(*want);
  // The expected text is lent to the record just for the comparison. The original pointer has to
  // be restored before pcpitemstatus_free, which would otherwise be handed a string literal.
  char *empty = want->desc;
  want->desc = const_cast<char *>(c.desc);
  EXPECT_EQ(*got, *want) << "differs in " << zvstatus::differing_fields(*got, *want);
  want->desc = empty;
  EXPECT_NE(got->desc, item.extra->desc);  // the record owns a copy
  pcpitemstatus_free(got);
  pcpitemstatus_free(want);
}

// The row's name becomes part of the test name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Items, PublishFill, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &tp) { return std::string(tp.param.name); });

// Without memory for the copy of the description the record still goes
// out, with an empty description, and says so.
TEST(PublishFillFailure, DescriptionNotCopied) {
  long live = zvrt_alloc_live();
  zvtest::LogCapture log;
  pcpitem item = base_item();
  pcpitemstatus *got = pcpitemstatus_getcfg();
  ASSERT_NE(got, nullptr);
  // Armed after the record is allocated, so that the first allocation to fail is the copy of the
  // description and not the record itself.
  zvrt_alloc_fail_nth(1);
  pcpc_item_status_fill(&item, 0, got);
  zvrt_alloc_fail_nth(0);
  EXPECT_STREQ(got->desc, "");
  // The external port shows that the rest of the record is still filled in.
  EXPECT_EQ(got->eport, 800);
  EXPECT_TRUE(log.contains("pcpc_item_publish_status: MAP udp [192.168.1.10]:5000 0 (active)"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains(": description not copied"));
  pcpitemstatus_free(got);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

}  // namespace
