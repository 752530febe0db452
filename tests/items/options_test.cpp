// Filters, port ranges and internal prefixes of MAP items.
#include <arpa/inet.h>

#include <string>

#include "items/items_support.h"
#include "support/zvtest.h"

namespace {

using namespace zvitems;

// Holds a filter as the walker receives it: the port in host byte order and the prefix length in
// its stored form. The address is kept as an owned string, so comparing does not depend on the
// buffer of the text function.
struct seen_filter {
  uint16_t port;
  std::string addr;
  int prefixlen;
  bool operator==(const seen_filter &o) const { return port == o.port && addr == o.addr && prefixlen == o.prefixlen; }
};

void PrintTo(const seen_filter &f, std::ostream *os) {
  *os << f.addr << "/" << f.prefixlen << ":" << f.port;
}

// The lambda captures nothing so that it can be passed as a plain callback, and the vector reaches
// it through arg. It returns 0 each time, which makes the walk go through the whole list in its
// order.
std::vector<seen_filter> filters_of(pcpitem *item) {
  std::vector<seen_filter> out;
  pcpc_map_walk_filter(
      item,
      [](uint16_t port, const inaddr *a, int len, void *arg) {
        static_cast<std::vector<seen_filter> *>(arg)->push_back({port, csock_inaddr2str(a, 0), len});
        return 0;
      },
      &out);
  return out;
}

class Filters : public ContextTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base must be called explicitly, and before
    // map() makes use of the fixture.
    ContextTest::SetUp();
    item = map("10.0.0.1", 80, 6);
    ASSERT_NE(item, nullptr);
  }
  pcpitem *item = nullptr;
};

// IPv4 lengths up to 32 are moved into the 128-bit form by adding 96: 24 becomes 120 and 32
// becomes 128. The 100 is already in that form and stays as it is, and IPv6 lengths are not
// changed.
TEST_F(Filters, StoredFormOfPrefixLengths) {
  inaddr r4 = addr("192.0.2.0"), r6 = addr("2001:db8::");
  ASSERT_EQ(pcpc_map_add_filter(item, 0, &r4, 32), 0);
  ASSERT_EQ(pcpc_map_add_filter(item, 443, &r4, 24), 0);
  ASSERT_EQ(pcpc_map_add_filter(item, 1, &r4, 100), 0);
  ASSERT_EQ(pcpc_map_add_filter(item, 2, &r6, 64), 0);
  EXPECT_EQ(filters_of(item),
            (std::vector<seen_filter>{
                {0, "192.0.2.0", 128}, {443, "192.0.2.0", 120}, {1, "192.0.2.0", 100}, {2, "2001:db8::", 64}}));
  // The record keeps the port in network byte order, while the walker is given it in host order.
  // Code that reads the list directly has to convert.
  EXPECT_EQ(pcpc_extra(item).filters->port, 0);
  EXPECT_EQ(pcpc_extra(item).filters->next->port, htons(443));
  EXPECT_EQ(pcpc_item_get_filter_version(item), 4u);
}

TEST_F(Filters, DuplicateIsKeptOnceAndAdvancesTheVersionOnce) {
  inaddr r = addr("192.0.2.0");
  EXPECT_EQ(pcpc_map_add_filter(item, 80, &r, 24), 0);
  // Adding the same filter again reports success but changes neither the list nor the version, so
  // a caller can't tell from the result whether anything was added.
  EXPECT_EQ(pcpc_map_add_filter(item, 80, &r, 24), 0);
  EXPECT_EQ(filters_of(item).size(), 1u);
  EXPECT_EQ(pcpc_item_get_filter_version(item), 1u);
  // Another port is another filter.
  EXPECT_EQ(pcpc_map_add_filter(item, 81, &r, 24), 0);
  EXPECT_EQ(filters_of(item).size(), 2u);
}

// 4294967295 plus one wraps to 0, which is the version of an item that never had a filter. The
// counter moves on to 1 so that the two stay distinct.
TEST_F(Filters, VersionSkipsZeroWhenItWraps) {
  pcpc_item_set_filter_version(item, 4294967295u);
  inaddr r = addr("192.0.2.0");
  ASSERT_EQ(pcpc_map_add_filter(item, 0, &r, 24), 0);
  EXPECT_EQ(pcpc_item_get_filter_version(item), 1u);
}

// Deleting from an empty list leaves the version at 9. Two adds then make it 11, and deleting both
// filters at once counts as a single change, giving 12.
TEST_F(Filters, DeleteAllAdvancesOnlyWhenThereWereFilters) {
  pcpc_item_set_filter_version(item, 9);
  pcpc_map_delete_all_filter(item);
  EXPECT_EQ(pcpc_item_get_filter_version(item), 9u);
  inaddr r = addr("192.0.2.0");
  ASSERT_EQ(pcpc_map_add_filter(item, 0, &r, 24), 0);
  ASSERT_EQ(pcpc_map_add_filter(item, 1, &r, 24), 0);
  pcpc_map_delete_all_filter(item);
  EXPECT_EQ(pcpc_item_get_filter_version(item), 12u);
  EXPECT_EQ(pcpc_extra(item).filters, nullptr);
  EXPECT_TRUE(filters_of(item).empty());
}

TEST_F(Filters, WalkStopsAtTheFirstNonZeroResult) {
  inaddr r = addr("192.0.2.0");
  for (uint16_t p = 1; p <= 3; ++p) ASSERT_EQ(pcpc_map_add_filter(item, p, &r, 24), 0);
  int visits = 0;
  EXPECT_EQ(pcpc_map_walk_filter(
                item,
                [](uint16_t port, const inaddr *, int, void *arg) {
                  ++*static_cast<int *>(arg);
                  // Port 1 returns 0 and port 2 returns 5, which ends the walk with that value;
                  // the filter for port 3 is not visited, hence two visits.
                  return port == 2 ? 5 : 0;
                },
                &visits),
            5);
  EXPECT_EQ(visits, 2);
}

// A null remote stands for an address of family 7, which addr() is not used for because it builds
// addresses from text.
struct filter_refusal {
  const char *name;
  const char *remote;  // null: family 7
  int prefixlen;
  int result;
  const char *message;
};
void PrintTo(const filter_refusal &c, std::ostream *os) {
  *os << c.name;
}
class FilterRefused : public Filters, public testing::WithParamInterface<filter_refusal> {};

// A refusal must come before any change: besides the result and the single log line, the filter
// list has to be empty and the version still 0.
TEST_P(FilterRefused, ChangesNothing) {
  const auto &c = GetParam();
  inaddr r{};
  if (c.remote != nullptr)
    r = addr(c.remote);
  else
    r.family = 7;
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_map_add_filter(item, 0, &r, c.prefixlen), c.result);
  EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
  EXPECT_EQ(pcpc_extra(item).filters, nullptr);
  EXPECT_EQ(pcpc_item_get_filter_version(item), 0u);
}

// For IPv4 a length of 96 is the stored form of 0, so both are refused as matching everything,
// with a pointer to the delete function. Lengths out of range are logged as given, without
// conversion. The result is -2 for a bad length and -3 for a bad family.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterRefused,
    testing::Values(
        filter_refusal{"v4_zero", "192.0.2.0", 0, -2, "pcpc_map_add_filter: use pcpc_map_delete_all_filter"},
        filter_refusal{"v4_96", "192.0.2.0", 96, -2, "pcpc_map_add_filter: use pcpc_map_delete_all_filter"},
        filter_refusal{"v6_zero", "2001:db8::", 0, -2, "pcpc_map_add_filter: use pcpc_map_delete_all_filter"},
        filter_refusal{"v4_129", "192.0.2.0", 129, -2, "pcpc_map_add_filter: illegal prefixlen 129 for family inet"},
        filter_refusal{"v4_negative", "192.0.2.0", -1, -2, "pcpc_map_add_filter: illegal prefixlen -1 for family inet"},
        filter_refusal{"v6_129", "2001:db8::", 129, -2, "pcpc_map_add_filter: illegal prefixlen 129 for family inet6"},
        filter_refusal{"family", nullptr, 24, -3, "pcpc_map_add_filter: unsupported family 7"}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Filters, PeerItemsHaveNoFilters) {
  pcpitem *p = peer("10.0.0.1", 5, "192.0.2.1", 6);
  inaddr r = addr("192.0.2.0");
  zvtest::LogCapture log;
  // The type of the item has its own result, -4. Address and length are valid here, so nothing
  // else can cause the refusal.
  EXPECT_EQ(pcpc_map_add_filter(p, 0, &r, 24), -4);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{std::string("pcpc_map_add_filter: ") + pcpc_item_name(p) + " is no mapping"});
}

// The first filter of an item needs two blocks: its extra record and the
// filter. Either failing leaves the item without a filter and at version 0.
TEST_F(Filters, NoMemory) {
  inaddr r = addr("192.0.2.0");
  // Failing the first allocation hits the extra record, failing the second hits the filter. Both
  // rounds use the same item, so the first one must leave it in a state in which the second can
  // start over.
  for (unsigned long n : {1ul, 2ul}) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(n);
    EXPECT_EQ(pcpc_map_add_filter(item, 0, &r, 24), -1);
    // Turned off right after the call so that no later allocation meets the failure.
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"pcpc_map_add_filter: alloc failed"});
    EXPECT_EQ(pcpc_item_get_filter_version(item), 0u);
    EXPECT_EQ(pcpc_extra(item).filters, nullptr);
  }
  // After both failures the item must still accept the filter, which shows that they left nothing
  // behind that blocks a new try.
  EXPECT_EQ(pcpc_map_add_filter(item, 0, &r, 24), 0);
  EXPECT_NE(pcpc_extra(item).filters, nullptr);
}

class PortRange : public ContextTest {};

// A count of 1 is stored as 0, yet the parity wish is kept. Parity is reduced to a flag, so 7 is
// stored as 1. A call with 0 and 0 clears both values again.
TEST_F(PortRange, OnePortIsNoRangeButKeepsTheParity) {
  pcpitem *item = map("10.0.0.1", 5000, 17);
  EXPECT_EQ(pcpc_map_set_portrange(item, 1, 1), 0);
  EXPECT_EQ(pcpc_extra(item).portset_wanted, 0);
  EXPECT_EQ(pcpc_extra(item).portset_parity_wanted, 1);
  EXPECT_EQ(pcpc_map_set_portrange(item, 16, 7), 0);
  EXPECT_EQ(pcpc_map_get_portrange(item), 16);
  EXPECT_EQ(pcpc_extra(item).portset_parity_wanted, 1);
  EXPECT_EQ(pcpc_map_set_portrange(item, 0, 0), 0);
  EXPECT_EQ(pcpc_map_get_portrange(item), 0);
  EXPECT_EQ(pcpc_extra(item).portset_parity_wanted, 0);
}

TEST_F(PortRange, ProtocolsWithPorts) {
  // These are TCP, UDP, DCCP, SCTP and UDP-Lite. The list type is spelled out to match the uint8_t
  // parameter, and int{proto} makes a failure print a number rather than a character.
  for (uint8_t proto : std::initializer_list<uint8_t>{6, 17, 33, 132, 136}) {
    pcpitem *item = map("10.0.0.1", 100, proto);
    EXPECT_EQ(pcpc_map_set_portrange(item, 4, 0), 0) << int{proto};
  }
  zvtest::LogCapture log;
  // Protocol 0 covers all protocols, including those without ports, so a range is refused for it
  // just as for ICMP.
  pcpitem *all = map("10.0.0.1", 0, 0);
  pcpitem *icmp = map("10.0.0.1", 0, 1);
  EXPECT_EQ(pcpc_map_set_portrange(all, 4, 0), -3);
  EXPECT_EQ(pcpc_map_set_portrange(icmp, 4, 0), -3);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "pcpc_map_set_portrange: protocol IP has no ports",
                             std::string("pcpc_map_set_portrange: protocol ") + ipproto2str(1) + " has no ports"}));
}

// Both ports are in host byte order, and an eport of 0 means that no external port is suggested.
struct range_case {
  const char *name;
  uint16_t iport;
  uint16_t eport;
  uint16_t count;
  int result;
  const char *message;  // null: none
};
void PrintTo(const range_case &c, std::ostream *os) {
  *os << c.name;
}
class PortRangeLimits : public ContextTest, public testing::WithParamInterface<range_case> {};

TEST_P(PortRangeLimits, Ends) {
  const auto &c = GetParam();
  inaddr in = addr("10.0.0.1");
  // Allocated directly because the cases need an external port.
  pcpitem *item = pcpc_map_alloc(nullptr, 6, &in, c.iport, nullptr, c.eport, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(item, nullptr);
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_map_set_portrange(item, c.count, 0), c.result);
  if (c.message != nullptr) {
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
    // A refused range must not leave its count behind, since finds compare it.
    EXPECT_EQ(pcpc_extra(item).portset_wanted, 0);
  } else {
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(pcpc_extra(item).portset_wanted, c.count);
  }
}

// The last port is first + count - 1: 65530 with ten ports ends at 65539 and is refused, 65526
// ends at exactly 65535 and passes. The internal end gives -4, the external end -5. An external
// port of 0 is not checked, so 65000 ports need only fit behind internal port 100, ending at
// 65099.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortRangeLimits,
    testing::Values(range_case{"iend_beyond", 65530, 0, 10, -4, "pcpc_map_set_portrange: iendport 65539 > 65535 ?"},
                    range_case{"iend_last", 65526, 0, 10, 0, nullptr},
                    range_case{"eend_beyond", 100, 65530, 10, -5, "pcpc_map_set_portrange: eendport 65539 > 65535 ?"},
                    range_case{"eend_last", 100, 65526, 10, 0, nullptr},
                    range_case{"eport_zero_not_checked", 100, 0, 65000, 0, nullptr},
                    range_case{"largest", 0, 0, 65535, 0, nullptr}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(PortRange, PeerItemsAreRefusedAndReportTheirPortSet) {
  pcpitem *p = peer("10.0.0.1", 5, "192.0.2.1", 6);
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_map_set_portrange(p, 4, 0), -4);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{std::string("pcpc_map_set_portrange: ") + pcpc_item_name(p) + " is no mapping"});
  // The outputs start at 1 so that the zeros below prove they are written even though the call
  // fails. A caller that ignores the result then reads an empty port set.
  uint16_t size = 1, first = 1;
  int parity = 1;
  EXPECT_EQ(pcpc_item_get_portset(p, &size, &first, &parity), -1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(parity, 0);
}

TEST_F(PortRange, GrantedPortSet) {
  pcpitem *item = map("10.0.0.1", 5000, 17);
  pcpc_item_extra_make(item, "test")->portset_got = 8;
  // The first granted port is stored in network byte order and handed out in host order as 6000.
  pcpc_item_extra_make(item, "test")->portset_first = htons(6000);
  pcpc_item_extra_make(item, "test")->portset_parity_got = 3;
  uint16_t size = 0, first = 0;
  int parity = 0;
  EXPECT_EQ(pcpc_item_get_portset(item, &size, &first, &parity), 0);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(first, 6000);
  // The granted parity of 3 is reported as a plain flag, 1.
  EXPECT_EQ(parity, 1);
  // Each output pointer may be null when the caller does not want that value.
  EXPECT_EQ(pcpc_item_get_portset(item, nullptr, nullptr, nullptr), 0);
}

class Prefix : public ContextTest {
 protected:
  // Makes the kind of item that may carry a prefix: protocol 0 and both ports 0. Lifetime and
  // callbacks play no part in the length checks.
  pcpitem *all(const char *internal) {
    inaddr in = addr(internal);
    return pcpc_map_alloc(nullptr, 0, &in, 0, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  }
};

// The given length is in the caller's form; stored is what iprefixlen must hold afterwards, which
// is 0 after a refusal.
struct prefix_case {
  const char *name;
  const char *internal;
  int given;
  int result;
  int stored;
  const char *message;  // null: none
};
void PrintTo(const prefix_case &c, std::ostream *os) {
  *os << c.name;
}
class PrefixLengths : public Prefix, public testing::WithParamInterface<prefix_case> {};

TEST_P(PrefixLengths, PerFamily) {
  const auto &c = GetParam();
  pcpitem *item = all(c.internal);
  ASSERT_NE(item, nullptr);
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_map_set_internal_prefixlen(item, c.given), c.result);
  EXPECT_EQ(item->iprefixlen, c.stored);
  if (c.message != nullptr)
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
  else
    EXPECT_TRUE(log.lines().empty());
}

// An IPv4 length up to 32 gets 96 added, so 1 becomes 97 and 31 becomes 127, while 120 is taken as
// already stored. A full 32 would become 128, a single host rather than a prefix, and is refused;
// the message shows the converted 128, not the 32 passed in. IPv6 goes up to 64 only. Zero and
// negative lengths are refused unconverted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixLengths,
    testing::Values(prefix_case{"v4_24", "10.1.2.0", 24, 0, 120, nullptr},
                    prefix_case{"v4_1", "10.0.0.0", 1, 0, 97, nullptr},
                    prefix_case{"v4_31", "10.1.2.0", 31, 0, 127, nullptr},
                    prefix_case{"v4_stored_form", "10.1.2.0", 120, 0, 120, nullptr},
                    prefix_case{"v4_32", "10.1.2.3", 32, -1, 0,
                                "pcpc_map_set_internal_prefixlen: illegal prefixlen 128 for family inet"},
                    prefix_case{"v4_zero", "10.1.2.3", 0, -1, 0,
                                "pcpc_map_set_internal_prefixlen: illegal prefixlen 0 for family inet"},
                    prefix_case{"v6_64", "2001:db8::", 64, 0, 64, nullptr},
                    prefix_case{"v6_65", "2001:db8::", 65, -1, 0,
                                "pcpc_map_set_internal_prefixlen: illegal prefixlen 65 for family inet6"},
                    prefix_case{"v6_negative", "2001:db8::", -3, -1, 0,
                                "pcpc_map_set_internal_prefixlen: illegal prefixlen -3 for family inet6"}),
    [](const auto &tp) { return std::string(tp.param.name); });

// The getters undo the conversion for IPv4 items: 120 - 96 = 24 and 112 - 96 = 16. An unset length
// of 0 stays 0 and does not turn into -96. IPv6 lengths come back as stored.
TEST_F(Prefix, GettersGiveBitsOfTheFamily) {
  pcpitem *v4item = all("10.1.2.0");
  ASSERT_EQ(pcpc_map_set_internal_prefixlen(v4item, 24), 0);
  EXPECT_EQ(pcpc_map_get_internal_prefixlen(v4item), 24);
  pcpitem *v6item = all("2001:db8::");
  ASSERT_EQ(pcpc_map_set_internal_prefixlen(v6item, 56), 0);
  EXPECT_EQ(pcpc_map_get_internal_prefixlen(v6item), 56);
  EXPECT_EQ(pcpc_map_get_internal_reply_prefixlen(v4item), 0);
  v4item->reply_prefixlen = 112;
  EXPECT_EQ(pcpc_map_get_internal_reply_prefixlen(v4item), 16);
  v6item->reply_prefixlen = 48;
  EXPECT_EQ(pcpc_map_get_internal_reply_prefixlen(v6item), 48);
}

// Each item breaks one condition only, so each message shows its own check. All four share the
// result -2, which leaves the log text as the only way to tell the reasons apart.
TEST_F(Prefix, OnlyMapItemsForAllProtocolsAndPorts) {
  zvtest::LogCapture log;
  pcpitem *p = peer("10.0.0.1", 0, "192.0.2.1", 0, 0);
  pcpitem *udp = map("10.0.0.1", 0, 17);
  pcpitem *port = map("10.0.0.1", 80, 0);
  inaddr in = addr("10.0.0.1");
  // Only the external port is set here; it rules out a prefix just as an internal port does.
  pcpitem *eport = pcpc_map_alloc(nullptr, 0, &in, 0, nullptr, 9, 60, 0, status_cb, nullptr, deleted_cb);
  EXPECT_EQ(pcpc_map_set_internal_prefixlen(p, 24), -2);
  EXPECT_EQ(pcpc_map_set_internal_prefixlen(udp, 24), -2);
  EXPECT_EQ(pcpc_map_set_internal_prefixlen(port, 24), -2);
  EXPECT_EQ(pcpc_map_set_internal_prefixlen(eport, 24), -2);
  std::vector<std::string> expected = {
      std::string("pcpc_map_set_internal_prefixlen: ") + pcpc_item_name(p) + " is no mapping",
      std::string("pcpc_map_set_internal_prefixlen: ") + pcpc_item_name(udp) + " protocol is not 0",
      std::string("pcpc_map_set_internal_prefixlen: ") + pcpc_item_name(port) + " iport/eport is not 0",
      std::string("pcpc_map_set_internal_prefixlen: ") + pcpc_item_name(eport) + " iport/eport is not 0"};
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(Prefix, AllocPrefixOfARefusedLengthLeavesNothing) {
  // Taken before the call so that the count at the end covers the item and everything allocated
  // for it.
  long live = zvrt_alloc_live();
  inaddr in = addr("10.1.2.3");
  zvtest::LogCapture log;
  // The length is refused by the setter, which works on an item that already exists, so the
  // allocation has to be undone completely.
  EXPECT_EQ(pcpc_map_alloc_prefix(nullptr, &in, 32, 60, 0, status_cb, nullptr, deleted_cb), nullptr);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"pcpc_map_set_internal_prefixlen: illegal prefixlen 128 for family inet"});
  EXPECT_TRUE(list_of(v4).empty());
  EXPECT_EQ(v4->transport->items_tail, nullptr);
  // Moving the clock gives work that was put off a chance to run. The deleted callback must stay
  // silent because the caller never received this item.
  zvrt_clock_advance(1000);
  EXPECT_TRUE(callback_log::get().calls.empty());
  EXPECT_EQ(zvrt_alloc_live(), live);
}

TEST_F(Prefix, AllocPrefix) {
  inaddr in = addr("2001:db8:5::");
  pcpitem *item = pcpc_map_alloc_prefix(nullptr, &in, 48, 0, 2, status_cb, nullptr, deleted_cb);
  ASSERT_NE(item, nullptr);
  // With no context given, the one that fits the address family is chosen.
  EXPECT_EQ(item->ctx, v6);
  EXPECT_EQ(item->protocol, 0);
  EXPECT_EQ(item->iport, 0);
  EXPECT_EQ(item->iprefixlen, 48);
  // A lifetime of 0 asks for no expiry and is stored as the infinite value, not as 0.
  EXPECT_EQ(item->wanted_lifetime, INFINITE_LIFETIME);
  EXPECT_EQ(item->cfgflags, 2u);
}

}  // namespace
