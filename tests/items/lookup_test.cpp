// Walks over a context's items and the find rules.
#include <arpa/inet.h>

#include "items/items_support.h"
#include "lifecycle/lifecycle.h"
#include "support/zvtest.h"

namespace {

using namespace zvitems;

// The expected vectors in these tests rest on one rule: items are appended at the tail of the
// context's list, so a walk meets them in the order of the map() calls. Reordering those calls in
// a test changes its expected result.
class Walk : public ContextTest {};

// Travels through the walk's void pointer argument, so it must outlive the walk. With the defaults
// no item equals the null stop_at, and a walk runs to the end with result 0.
struct visit_log {
  std::vector<pcpitem *> seen;
  pcpitem *stop_at = nullptr;
  int stop_value = 0;
  bool release_each = false;
};

// The pointer is recorded before a possible release and afterwards only compared, never
// dereferenced. The entries in seen may therefore point to released items and serve as identities
// only.
int record_visit(pcpitem *item, void *arg) {
  auto *v = static_cast<visit_log *>(arg);
  v->seen.push_back(item);
  if (v->release_each) pcpc_item_release(item);
  return item == v->stop_at ? v->stop_value : 0;
}

TEST_F(Walk, StopsAtTheFirstNonZeroResultAndReturnsIt) {
  pcpitem *a = map("10.0.0.1", 1);
  pcpitem *b = map("10.0.0.1", 2);
  map("10.0.0.1", 3);
  visit_log v;
  v.stop_at = b;
  // The visit of a yields 0 and that of b yields 7, so the third item is never reached. A value
  // other than 1 shows that the walker's own result is handed back rather than a plain flag.
  v.stop_value = 7;
  EXPECT_EQ(pcpc_walk_items(v4, record_visit, &v), 7);
  EXPECT_EQ(v.seen, (std::vector<pcpitem *>{a, b}));
}

TEST_F(Walk, AWalkerMayReleaseTheItemItWasGiven) {
  pcpitem *a = map("10.0.0.1", 1);
  pcpitem *b = map("10.0.0.1", 2);
  pcpitem *c = map("10.0.0.1", 3);
  visit_log v;
  // Each item is gone by the time the walker returns, so the walk has to know the next item before
  // it calls the walker.
  v.release_each = true;
  EXPECT_EQ(pcpc_walk_items(v4, record_visit, &v), 0);
  EXPECT_EQ(v.seen, (std::vector<pcpitem *>{a, b, c}));
  EXPECT_TRUE(list_of(v4).empty());
  // The tail has to be reset together with the head. A stale tail would make the next map() append
  // behind a released item.
  EXPECT_EQ(v4->transport->items_tail, nullptr);
  // The list still takes new items at its tail.
  pcpitem *d = map("10.0.0.1", 4);
  EXPECT_EQ(list_of(v4), (std::vector<pcpitem *>{d}));
}

TEST_F(Walk, ADeletingWalkerVisitsEveryItem) {
  for (uint16_t p = 1; p <= 4; ++p) map("10.0.0.1", p);
  visit_log v;
  EXPECT_EQ(pcpc_walk_items(
                v4,
                [](pcpitem *item, void *arg) {
                  static_cast<visit_log *>(arg)->seen.push_back(item);
                  // The delete result doubles as the walk result, so reaching all four items also
                  // needs each pcpc_item_delete to return 0.
                  return pcpc_item_delete(item);
                },
                &v),
            0);
  EXPECT_EQ(v.seen.size(), 4u);
  EXPECT_TRUE(list_of(v4).empty());
  // The callbacks are counted only after a clock step of zero, so the test does not demand that
  // they run inside the walk itself.
  zvrt_clock_advance(0);
  EXPECT_EQ(callback_log::get().count("deleted"), 4);
}

// A null group selects the items without a group here. The group finds treat null differently:
// there it accepts an item of any group, as Find.GroupRules shows.
TEST_F(Walk, GroupWalkSeesOnlyItsGroupAndNoneMeansWithoutGroup) {
  pcpc_group *g = pcpc_get_group("walk");
  pcpitem *a = map("10.0.0.1", 1);
  pcpitem *b = map("10.0.0.1", 2);
  pcpitem *c = map("10.0.0.1", 3);
  pcpc_item_set_group(b, g);
  visit_log in_g, none;
  EXPECT_EQ(pcpc_walk_items_of_group(v4, g, record_visit, &in_g), 0);
  EXPECT_EQ(pcpc_walk_items_of_group(v4, nullptr, record_visit, &none), 0);
  EXPECT_EQ(in_g.seen, (std::vector<pcpitem *>{b}));
  EXPECT_EQ(none.seen, (std::vector<pcpitem *>{a, c}));
}

TEST_F(Walk, SkipsItemsOfAnotherContextOnTheSameList) {
  // Two netlink contexts of a thread share one list; a walk keeps to the
  // items of its own context.
  pcpitem *a = map("10.0.0.1", 1);
  pcpitem *b = map("10.0.0.1", 2);
  // The copy carries the same transport pointer and equal contents, so only its address tells it
  // from v4. The walk has to compare the item's context pointer.
  pcpc_ctx other = *v4;
  b->ctx = &other;
  visit_log v;
  pcpc_walk_items(v4, record_visit, &v);
  EXPECT_EQ(v.seen, (std::vector<pcpitem *>{a}));
  // The local copy ends with this test body, so b must point back to the real context before
  // anything later follows its ctx.
  b->ctx = v4;
}

TEST_F(Walk, BothContextsOfTheThread) {
  pcpitem *a = map("10.0.0.1", 1);
  pcpitem *b = map("2001:db8::1", 2);
  visit_log v;
  // The IPv4 context is walked first, then the IPv6 one, and the result is 0 only if neither walk
  // was stopped.
  EXPECT_EQ(libpcp_walk_items(record_visit, &v), 0);
  EXPECT_EQ(v.seen, (std::vector<pcpitem *>{a, b}));
  // A stop in the IPv4 context leaves the IPv6 items unvisited.
  visit_log stop;
  stop.stop_at = a;
  stop.stop_value = 3;
  EXPECT_EQ(libpcp_walk_items(record_visit, &stop), 3);
  EXPECT_EQ(stop.seen, (std::vector<pcpitem *>{a}));
  visit_log none;
  // A group without items is no error: the walker is not called and the result is 0.
  EXPECT_EQ(libpcp_walk_items_of_group(pcpc_get_group("empty"), record_visit, &none), 0);
  EXPECT_TRUE(none.seen.empty());
}

class Find : public ContextTest {};

TEST_F(Find, PortCountOneFindsRangeOfOneAndNoRange) {
  pcpitem *plain = map("10.0.0.1", 80, 6);
  pcpitem *one = map("10.0.0.2", 80, 6);
  // A range of one port is stored as no range, so this item holds a wanted count of 0 just like
  // the plain one. A find for count 1 must therefore be treated like a find for count 0, while 2
  // stays a different key.
  ASSERT_EQ(pcpc_map_set_portrange(one, 1, 0), 0);
  inaddr a1 = addr("10.0.0.1"), a2 = addr("10.0.0.2");
  EXPECT_EQ(pcpc_map_find(nullptr, 6, &a1, 80, 1), plain);
  EXPECT_EQ(pcpc_map_find(nullptr, 6, &a1, 80, 0), plain);
  EXPECT_EQ(pcpc_map_find(nullptr, 6, &a2, 80, 1), one);
  EXPECT_EQ(pcpc_map_find(nullptr, 6, &a1, 80, 2), nullptr);
}

TEST_F(Find, FieldsThatMustMatch) {
  pcpitem *item = map("10.0.0.1", 80, 6);
  ASSERT_EQ(pcpc_map_set_portrange(item, 10, 0), 0);
  inaddr a = addr("10.0.0.1"), other = addr("10.0.0.2");
  EXPECT_EQ(pcpc_map_find(v4, 6, &a, 80, 10), item);
  EXPECT_EQ(pcpc_map_find(v4, 17, &a, 80, 10), nullptr);
  // 6 + 256 is 262, which would become 6 again if cut to eight bits. The protocol has to be
  // compared before any narrowing, or this call would find the TCP item.
  EXPECT_EQ(pcpc_map_find(v4, 6 + 256, &a, 80, 10), nullptr);
  EXPECT_EQ(pcpc_map_find(v4, 6, &a, 81, 10), nullptr);
  // The count must be equal, not merely covered: nine ports from 80 lie within the item's ten and
  // still find nothing.
  EXPECT_EQ(pcpc_map_find(v4, 6, &a, 80, 9), nullptr);
  EXPECT_EQ(pcpc_map_find(v4, 6, &other, 80, 10), nullptr);
  // Neither the state nor the external side are compared.
  item->state = PCPC_STATE_DEACTIVATING;
  item->eport = htons(9999);
  EXPECT_EQ(pcpc_map_find(v4, 6, &a, 80, 10), item);
}

TEST_F(Find, PrefixItemsOnlyByThePrefixFind) {
  inaddr net = addr("10.1.2.0");
  pcpitem *prefix = pcpc_map_alloc_prefix(nullptr, &net, 24, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(prefix, nullptr);
  // Protocol, address, ports and count all agree with the prefix item, so the null result comes
  // from its prefix length alone.
  EXPECT_EQ(pcpc_map_find(nullptr, 0, &net, 0, 0), nullptr);
  // The prefix find takes the stored form, in which an IPv4 length is counted within 128 bits: 24
  // + 96 = 120. Allocation accepts the plain 24, but the find does not convert it, so 24 finds
  // nothing. IPv6 lengths are the same in both forms.
  EXPECT_EQ(pcpc_map_find_prefix(nullptr, &net, 120), prefix);
  EXPECT_EQ(pcpc_map_find_prefix(nullptr, &net, 24), nullptr);
  inaddr net6 = addr("2001:db8:1::");
  pcpitem *prefix6 = pcpc_map_alloc_prefix(nullptr, &net6, 48, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(prefix6, nullptr);
  EXPECT_EQ(pcpc_map_find_prefix(nullptr, &net6, 48), prefix6);
  EXPECT_EQ(pcpc_map_find_prefix(nullptr, nullptr, 48), nullptr);
}

TEST_F(Find, GroupRules) {
  pcpc_group *g = pcpc_get_group("g"), *h = pcpc_get_group("h");
  pcpitem *item = map("10.0.0.1", 80, 6);
  pcpc_item_set_group(item, g);
  inaddr a = addr("10.0.0.1");
  // A null group is a wildcard in a find, so it matches although the item belongs to g.
  EXPECT_EQ(pcpc_map_find_in_group(nullptr, nullptr, 6, &a, 80, 0), item);
  EXPECT_EQ(pcpc_map_find_in_group(nullptr, g, 6, &a, 80, 0), item);
  EXPECT_EQ(pcpc_map_find_in_group(nullptr, h, 6, &a, 80, 0), nullptr);
  inaddr net = addr("10.1.0.0");
  pcpitem *prefix = pcpc_map_alloc_prefix(nullptr, &net, 16, 60, 0, status_cb, nullptr, deleted_cb);
  pcpc_item_set_group(prefix, h);
  // The length 16 given at allocation is looked up as 16 + 96 = 112.
  EXPECT_EQ(pcpc_map_find_prefix_in_group(nullptr, h, &net, 112), prefix);
  EXPECT_EQ(pcpc_map_find_prefix_in_group(nullptr, g, &net, 112), nullptr);
}

TEST_F(Find, OldestWins) {
  pcpitem *first = map("10.0.0.1", 80, 6);
  map("10.0.0.1", 80, 6);
  inaddr a = addr("10.0.0.1");
  EXPECT_EQ(pcpc_map_find(nullptr, 6, &a, 80, 0), first);
  // PEER finds ignore the protocol: the older one is returned.
  pcpitem *udp = peer("10.0.0.1", 5000, "192.0.2.9", 53, 17);
  // This item differs from the previous one in its protocol only, which makes the two equal for a
  // PEER find and leaves age to decide.
  pcpitem *tcp = peer("10.0.0.1", 5000, "192.0.2.9", 53, 6);
  ASSERT_NE(tcp, nullptr);
  inaddr r = addr("192.0.2.9");
  EXPECT_EQ(pcpc_peer_find(nullptr, &a, 5000, &r, 53), udp);
  EXPECT_EQ(pcpc_peer_find(nullptr, &a, 5000, &r, 54), nullptr);
  // A missing remote address is no wildcard; it finds nothing even though the remaining fields
  // match.
  EXPECT_EQ(pcpc_peer_find(nullptr, &a, 5000, nullptr, 53), nullptr);
}

TEST_F(Find, InternalAddressIsConvertedWithItsOwnFamily) {
  pcpitem *item = map("10.0.0.1", 80, 6);
  inaddr a = addr("10.0.0.1");
  // Given the IPv6 context, an IPv4 address is still compared as IPv4 and
  // never matches the IPv6 context's items.
  EXPECT_EQ(pcpc_map_find(v6, 6, &a, 80, 0), nullptr);
  // The same key succeeds in the IPv4 context, so the null result above is due to the context
  // given. An explicit context is not replaced by one that fits the address.
  EXPECT_EQ(pcpc_map_find(v4, 6, &a, 80, 0), item);
}

// The call is kept as a function so that it runs inside the test body, after log capture has
// begun, and not while the table is being built.
struct find_refusal {
  const char *name;
  std::function<pcpitem *()> call;
  const char *message;  // null: no message
};
// Lets GoogleTest print the case name in failure output instead of the raw bytes of the struct. It
// must stay in the namespace of the type to be found.
void PrintTo(const find_refusal &c, std::ostream *os) {
  *os << c.name;
}
class FindRefused : public ContextTest, public testing::WithParamInterface<find_refusal> {};

TEST_P(FindRefused, Logs) {
  // Capture must start before the call. The comparison is with the whole log, so an extra line
  // fails the test as well.
  zvtest::LogCapture log;
  EXPECT_EQ(GetParam().call(), nullptr);
  if (GetParam().message != nullptr)
    EXPECT_EQ(log.lines(), std::vector<std::string>{GetParam().message});
  else
    EXPECT_TRUE(log.lines().empty());
}

// Family 1 is neither of the two families that have a context (2 for IPv4, 10 for IPv6). At
// namespace scope the lambdas below can use it without a capture, as they run only after static
// initialization.
const inaddr kOtherFamily = [] {
  inaddr a{};
  a.family = 1;
  return a;
}();

// The peer cases fix the order of the checks: a missing internal address is reported even when the
// remote address has no context, and a missing remote address returns silently before the context
// is looked up. The prefix and group variants log under the name pcpc_map_find, so the messages do
// not tell which entry point was used.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindRefused,
    testing::Values(
        find_refusal{"map_no_internal", [] { return pcpc_map_find(nullptr, 6, nullptr, 1, 0); },
                     "pcpc_map_find: need internal address"},
        find_refusal{"map_in_group_no_internal",
                     [] { return pcpc_map_find_in_group(nullptr, nullptr, 6, nullptr, 1, 0); },
                     "pcpc_map_find: need internal address"},
        find_refusal{"map_no_context", [] { return pcpc_map_find(nullptr, 6, &kOtherFamily, 1, 0); },
                     "pcpc_map_find: no context found"},
        find_refusal{"prefix_no_context", [] { return pcpc_map_find_prefix(nullptr, &kOtherFamily, 120); },
                     "pcpc_map_find: no context found"},
        find_refusal{"prefix_no_internal", [] { return pcpc_map_find_prefix(nullptr, nullptr, 120); }, nullptr},
        find_refusal{"peer_no_internal", [] { return pcpc_peer_find(nullptr, nullptr, 1, &kOtherFamily, 2); },
                     "pcpc_peer_find: need internal address"},
        find_refusal{"peer_no_remote", [] { return pcpc_peer_find(nullptr, &kOtherFamily, 1, nullptr, 2); }, nullptr},
        find_refusal{"peer_no_context", [] { return pcpc_peer_find(nullptr, &kOtherFamily, 1, &kOtherFamily, 2); },
                     "pcpc_peer_find: no context found"}),
    [](const auto &tp) { return std::string(tp.param.name); });

}  // namespace
