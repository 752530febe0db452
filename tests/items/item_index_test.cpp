// The item list's nonce index: answers reach the first item in list order
// with their nonce, protocol and internal port, whether the list is short
// (searched) or indexed, across duplicates, nonce changes, removals, a
// refused index table and a netlink transport shared by two contexts.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "items/items_support.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"
#include "netlink/nl.h"
#include "platform_svc/nlstandin.h"
#include "support/zvtest.h"
#include "udp/udp.h"
#include "wire/codec.h"

namespace {

using namespace zvitems;

constexpr uint32_t kEpoch = 7000;
using nonce_t = std::array<uint32_t, 3>;

nonce_t nonce_of(const pcpitem *item) {
  return {item->nonce[0], item->nonce[1], item->nonce[2]};
}

void set_nonce(pcpitem *item, const nonce_t &n) {
  pcpc_item_set_nonce(item, n[0], n[1], n[2]);
}

// The server's success answer to a MAP request with this nonce, protocol
// and internal port (host order), assigning external port eport.
std::array<uint8_t, PCPC_MAP_LEN> map_answer(const nonce_t &nonce, uint8_t protocol, uint16_t iport, uint16_t eport) {
  std::array<uint8_t, PCPC_MAP_LEN> a{};
  a[0] = 2;
  a[1] = 0x80 | PCP_OPCODE_MAP;
  a[6] = 0x0e;  // lifetime 3600
  a[7] = 0x10;
  a[8] = uint8_t(kEpoch >> 24);
  a[9] = uint8_t(kEpoch >> 16);
  a[10] = uint8_t(kEpoch >> 8);
  a[11] = uint8_t(kEpoch);
  std::memcpy(&a[24], nonce.data(), 12);
  a[36] = protocol;
  a[40] = uint8_t(iport >> 8);
  a[41] = uint8_t(iport);
  a[42] = uint8_t(eport >> 8);
  a[43] = uint8_t(eport);
  a[54] = a[55] = 0xff;
  a[56] = 198;
  a[57] = 51;
  a[58] = 100;
  a[59] = 1;
  return a;
}

// The items of a list, in order, checked against the back links.
std::vector<pcpitem *> walk_of(const pcpc_transport *t) {
  std::vector<pcpitem *> out;
  const pcpitem *prev = nullptr;
  for (pcpitem *p = t->items; p != nullptr; p = p->next) {
    EXPECT_EQ(p->prev, prev);
    EXPECT_EQ(p->list, t);
    out.push_back(p);
    prev = p;
  }
  EXPECT_EQ(t->items_tail, prev);
  EXPECT_EQ(t->index.count, out.size());
  return out;
}

int drop_request(pcpc_ctx *, const uint8_t *, size_t) {
  return 0;
}

// A socket context without sockets (its send drops the request) whose
// server's epoch is known, on the manual clock. Every answer assigns a new
// external port, by which the item it reached is recognised.
class IndexFixture : public testing::Test {
 protected:
  void SetUp() override {
    zvrt_clock_set_manual(1);
    callback_log::get() = {};
    transport.ops = &pcpc_udp_ops;
    ctx.family = 2;
    ctx.max_lifetime = 86400;
    ctx.local_addr = paddr("192.0.2.1");
    ctx.transport = &transport;
    ctx.send = drop_request;
    ctx.epoch_known = 1;
    ctx.server_epoch = kEpoch;
    ctx.epoch_rxtime = uint32_t(ctimer_elapsedsecs());
    libpcp_get_state();  // made on first use, kept for the thread
    live = zvrt_alloc_live();
  }

  void TearDown() override {
    while (pcpitem *item = pcpc_item_list_head(&transport)) pcpc_item_release(item);
    EXPECT_EQ(transport.index.slots, nullptr);
    EXPECT_EQ(transport.index.count, 0u);
    ctimer_free_internal(&ctx.epoch_timer, 2);
    EXPECT_EQ(zvrt_alloc_live(), live) << "allocations left";
    zvrt_clock_set_manual(0);
  }

  // An activated MAP item with a nonce of its own.
  pcpitem *map(uint16_t iport, uint8_t protocol = 6) {
    pcpitem *item = pcpc_map_alloc(&ctx, protocol, nullptr, iport, nullptr, 0, 3600, 0, status_cb, nullptr, deleted_cb);
    EXPECT_NE(item, nullptr);
    if (item != nullptr) {
      EXPECT_EQ(pcpc_item_activate(item), 0);
    }
    return item;
  }

  // n items of UDP ports from 20000 on, which the tests' own TCP items
  // never share, so that the list is long enough for an index table.
  void fill(size_t n) {
    for (size_t i = 0; i < n; ++i) map(uint16_t(20000 + i), 17);
  }

  // Dispatches the answer after the receive path's look-ahead (far, then
  // near); the item of the list it reached, or null.
  pcpitem *answered(const nonce_t &nonce, uint8_t protocol, uint16_t iport) {
    const uint16_t eport = ++next_eport;
    auto msg = map_answer(nonce, protocol, iport, eport);
    pcpc_answer_prefetch(&ctx, msg.data(), msg.size(), false);
    pcpc_answer_prefetch(&ctx, msg.data(), msg.size(), true);
    pcpc_dispatch(&ctx, msg.data(), msg.size());
    pcpitem *hit = nullptr;
    for (pcpitem *p = transport.items; p != nullptr; p = p->next) {
      if (p->eport != htons(eport)) continue;
      EXPECT_EQ(hit, nullptr) << "one answer reached two items";
      hit = p;
    }
    return hit;
  }
  pcpitem *answered(const pcpitem *like) { return answered(nonce_of(like), like->protocol, ntohs(like->iport)); }

  pcpc_transport transport{};
  pcpc_ctx ctx{};
  long live = 0;
  uint16_t next_eport = 1000;
};

// ---- every item receives its own answers, at every list length ----

struct length_case {
  const char *name;
  size_t items;
};
std::ostream &operator<<(std::ostream &os, const length_case &c) {
  return os << c.name << " (" << c.items << " items)";
}

class ListLength : public IndexFixture, public testing::WithParamInterface<length_case> {};

TEST_P(ListLength, EveryItemReceivesItsOwnAnswerInAnyOrder) {
  std::vector<pcpitem *> items;
  for (size_t i = 0; i < GetParam().items; ++i) items.push_back(map(uint16_t(1000 + i % 3), i % 2 ? 17 : 6));
  std::vector<pcpitem *> order = items;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  for (pcpitem *item : order) EXPECT_EQ(answered(item), item);
  for (pcpitem *item : items) EXPECT_EQ(item->state, PCPC_STATE_ACTIVE) << pcpc_item_name(item);
  // A nonce no item has, and an item's nonce with another protocol or port.
  EXPECT_EQ(answered({0xdead, 0xbeef, 0xf00d}, 6, 1000), nullptr);
  EXPECT_EQ(answered(nonce_of(items[0]), 6, 4000), nullptr);
  EXPECT_EQ(answered(nonce_of(items[0]), 132, 1000), nullptr);
  EXPECT_EQ(walk_of(&transport), items);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ListLength,
                         testing::Values(length_case{"One", 1}, length_case{"JustShort", 31},
                                         length_case{"FirstTable", 32}, length_case{"PastFirstTable", 33},
                                         length_case{"FullTable", 64}, length_case{"Grown", 65},
                                         length_case{"Long", 3000}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// ---- duplicates, nonce changes and removals, short and indexed ----

struct fill_case {
  const char *name;
  size_t filler;
};
std::ostream &operator<<(std::ostream &os, const fill_case &c) {
  return os << c.name << " (" << c.filler << " other items)";
}

class Matching : public IndexFixture, public testing::WithParamInterface<fill_case> {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    fill(GetParam().filler);
  }
  const nonce_t shared{0x01020304, 0x05060708, 0x090a0b0c};
};

TEST_P(Matching, ASharedNonceGoesToTheOldestItemThatMatches) {
  pcpitem *a = map(8080);
  fill(5);
  pcpitem *b = map(8080);
  pcpitem *c = map(8080);
  for (pcpitem *item : {c, a, b}) set_nonce(item, shared);
  EXPECT_EQ(answered(shared, 6, 8080), a);
  EXPECT_EQ(answered(shared, 6, 8080), a);
  pcpc_item_release(a);
  EXPECT_EQ(answered(shared, 6, 8080), b);
  pcpc_item_release(b);
  EXPECT_EQ(answered(shared, 6, 8080), c);
  pcpc_item_release(c);
  EXPECT_EQ(answered(shared, 6, 8080), nullptr);
}

TEST_P(Matching, ProtocolAndPortPickAmongItemsOfOneNonce) {
  pcpitem *a = map(8080);
  pcpitem *b = map(8081);
  pcpitem *c = map(8080, 17);
  for (pcpitem *item : {a, b, c}) set_nonce(item, shared);
  EXPECT_EQ(answered(shared, 6, 8081), b);
  EXPECT_EQ(answered(shared, 17, 8080), c);
  EXPECT_EQ(answered(shared, 6, 8080), a);
  EXPECT_EQ(answered(shared, 17, 8081), nullptr);
}

TEST_P(Matching, ListOrderDecidesNotTheOrderOfSettingNonces) {
  pcpitem *a = map(8080);
  pcpitem *b = map(8080);
  pcpitem *c = map(8080);
  set_nonce(c, shared);
  EXPECT_EQ(answered(shared, 6, 8080), c);
  set_nonce(a, shared);
  EXPECT_EQ(answered(shared, 6, 8080), a);
  set_nonce(a, {7, 7, 7});
  EXPECT_EQ(answered(shared, 6, 8080), c);
  EXPECT_EQ(answered({7, 7, 7}, 6, 8080), a);
  EXPECT_EQ(answered(b), b);
}

TEST_P(Matching, ANewNonceTakesTheAnswersAndTheOldOneMatchesNoMore) {
  pcpitem *a = map(8080);
  const nonce_t old = nonce_of(a);
  set_nonce(a, shared);
  EXPECT_EQ(nonce_of(a), shared);
  EXPECT_EQ(answered(old, 6, 8080), nullptr);
  EXPECT_EQ(answered(shared, 6, 8080), a);
  set_nonce(a, shared);  // the same nonce again
  EXPECT_EQ(answered(shared, 6, 8080), a);
  EXPECT_EQ(walk_of(&transport).back(), a);  // its place in the list stays
}

TEST_P(Matching, AnItemOutOfTheListReceivesNothing) {
  pcpitem *a = map(8080);
  pcpitem *b = map(8080);
  set_nonce(b, nonce_of(a));
  const nonce_t n = nonce_of(a);
  // Deleting an allocated item takes it out of the list at once.
  pcpitem *idle = pcpc_map_alloc(&ctx, 6, nullptr, 8082, nullptr, 0, 3600, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(idle, nullptr);
  const nonce_t idle_nonce = nonce_of(idle);
  EXPECT_EQ(pcpc_item_delete(idle), 0);
  EXPECT_EQ(answered(idle_nonce, 6, 8082), nullptr);
  EXPECT_EQ(idle->eport, 0);  // the answer did not reach it either
  EXPECT_EQ(idle->last_reply, 0u);
  zvrt_clock_advance(0);
  EXPECT_EQ(callback_log::get().count("deleted", idle), 1);
  EXPECT_EQ(answered(idle_nonce, 6, 8082), nullptr);

  pcpc_item_release(a);
  EXPECT_EQ(answered(n, 6, 8080), b);
  pcpc_item_release(b);
  EXPECT_EQ(answered(n, 6, 8080), nullptr);
}

TEST_P(Matching, ADeactivatingItemStillTakesItsAnswer) {
  pcpitem *a = map(8080);
  pcpitem *b = map(8080);
  set_nonce(b, nonce_of(a));
  ASSERT_EQ(answered(a), a);
  EXPECT_EQ(pcpc_item_delete(a), 0);
  ASSERT_EQ(a->state, PCPC_STATE_DEACTIVATING);
  // The answer to the deletion ends a, not b.
  EXPECT_EQ(answered(nonce_of(b), 6, 8080), nullptr);
  EXPECT_EQ(callback_log::get().count("deleted", a), 1);
  EXPECT_EQ(answered(b), b);
}

INSTANTIATE_TEST_SUITE_P(Lists, Matching, testing::Values(fill_case{"Short", 0}, fill_case{"Indexed", 200}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// ---- items of one nonce in a cluster that wraps round the table's end ----

// What is done to the list once every item of `mates` has the shared
// nonce: an item leaves the list, gives up the nonce or takes it (again),
// the table grows with new items or shrinks as fillers leave.
enum class step_kind { Release, Leave, Join, Grow, Shrink };
struct step {
  step_kind kind;
  size_t arg;  // mate (Release, Leave, Join), items added (Grow), fillers kept (Shrink)
};
struct wrap_case {
  const char *name;
  std::vector<step> steps;
};
std::ostream &operator<<(std::ostream &os, const wrap_case &c) {
  return os << c.name;
}

class SharedAcrossTheEnd : public IndexFixture, public testing::WithParamInterface<wrap_case> {
 protected:
  size_t slot_of(const pcpitem *item) const {
    for (size_t i = 0; i < transport.index.nslots; ++i)
      if (transport.index.hashes[i] != 0 && transport.index.slots[i] == item) return i;
    return SIZE_MAX;
  }

  // The oldest item in the list with the shared nonce, protocol TCP and
  // the port.
  pcpitem *oldest(uint16_t port) const {
    for (pcpitem *p = transport.items; p != nullptr; p = p->next)
      if (nonce_of(p) == shared && p->protocol == 6 && ntohs(p->iport) == port) return p;
    return nullptr;
  }

  void fresh_nonce(pcpitem *item) { set_nonce(item, {0x5eed, uint32_t(++fresh), 0x5eed}); }

  // Gives every mate one nonce, the oldest first and the others in mixed
  // order (none was appended with it): a nonce whose items fill the
  // table's last slots and go on at its beginning.
  void share_across_the_end() {
    for (uint32_t k = 1; k < 100000; ++k) {
      for (size_t i : {0, 5, 3, 6, 1, 2, 4}) set_nonce(mates[i], {0xc0ffee, k, 0x1234});
      if (slot_of(mates.back()) < slot_of(mates.front())) {
        shared = nonce_of(mates.front());
        return;
      }
    }
    FAIL() << "no nonce whose items wrap round";
  }

  std::vector<pcpitem *> fillers;
  std::vector<pcpitem *> mates;  // mates[0] is the list's oldest of them
  nonce_t shared{};
  uint32_t fresh = 0;
};

TEST_P(SharedAcrossTheEnd, AnswersGoToTheOldestRemainingItemThatMatches) {
  for (int i = 0; i < 60; ++i) fillers.push_back(map(uint16_t(20000 + i), 17));
  // Ports 8080 and 8081 by turns: the protocol and port pick among items
  // of one nonce, so the oldest match is not always the oldest item.
  for (int i = 0; i < 7; ++i) mates.push_back(map(uint16_t(8080 + i % 2)));
  ASSERT_NE(transport.index.slots, nullptr);
  share_across_the_end();
  ASSERT_NE(shared, nonce_t{});
  auto check = [&](const char *after) {
    for (uint16_t port : {uint16_t(8080), uint16_t(8081)})
      EXPECT_EQ(answered(shared, 6, port), oldest(port)) << after << " port " << port;
    for (pcpitem *f : {fillers.front(), fillers.back()}) EXPECT_EQ(answered(f), f) << after;
  };
  check("the nonce given");
  for (const step &s : GetParam().steps) {
    switch (s.kind) {
      case step_kind::Release:
        pcpc_item_release(mates[s.arg]);
        mates[s.arg] = nullptr;
        break;
      case step_kind::Leave:
        fresh_nonce(mates[s.arg]);
        break;
      case step_kind::Join:
        set_nonce(mates[s.arg], shared);
        break;
      case step_kind::Grow:
        for (size_t i = 0; i < s.arg; ++i) fillers.push_back(map(uint16_t(21000 + fillers.size()), 17));
        break;
      case step_kind::Shrink:
        while (fillers.size() > s.arg) {
          pcpc_item_release(fillers[fillers.size() / 2]);
          fillers.erase(fillers.begin() + long(fillers.size() / 2));
        }
        break;
    }
    check("a step");
  }
  for (pcpitem *m : mates)
    if (m != nullptr && nonce_of(m) == shared && transport.index.slots != nullptr) {
      EXPECT_NE(slot_of(m), SIZE_MAX);
    }
}

using K = step_kind;
INSTANTIATE_TEST_SUITE_P(
    Steps, SharedAcrossTheEnd,
    testing::Values(
        wrap_case{"OldestLeavesFirst", {{K::Release, 0}, {K::Release, 1}, {K::Release, 2}, {K::Release, 3}}},
        wrap_case{"MiddleLeavesFirst", {{K::Release, 3}, {K::Release, 2}, {K::Release, 0}, {K::Release, 4}}},
        wrap_case{"TableGrows", {{K::Grow, 200}, {K::Release, 0}, {K::Grow, 900}, {K::Release, 1}}},
        wrap_case{"TableShrinks", {{K::Grow, 900}, {K::Shrink, 40}, {K::Release, 0}, {K::Shrink, 5}}},
        wrap_case{"OldestGivesItUpAndTakesItBack",
                  {{K::Leave, 0}, {K::Leave, 1}, {K::Join, 0}, {K::Join, 1}, {K::Release, 0}}},
        wrap_case{"NewestGivesItUpAndTakesItBack", {{K::Leave, 6}, {K::Leave, 5}, {K::Join, 5}, {K::Join, 6}}},
        wrap_case{"MiddleTakesItBackAfterGrowth", {{K::Leave, 3}, {K::Grow, 300}, {K::Join, 3}, {K::Release, 1}}}),
    [](const auto &tp) { return std::string(tp.param.name); });

// ---- the table: made, grown, shrunk, given up, refused ----

class IndexTable : public IndexFixture {
 protected:
  static int index_lines(const zvtest::LogCapture &log) {
    int n = 0;
    for (const std::string &line : log.lines()) n += line.find("nonce index") != std::string::npos;
    return n;
  }
};

TEST_F(IndexTable, IsMadeForALongListAndGivenUpWhenItIsShortAgain) {
  std::vector<pcpitem *> items;
  for (int i = 0; i < 31; ++i) items.push_back(map(uint16_t(1 + i)));
  EXPECT_EQ(transport.index.slots, nullptr);
  items.push_back(map(32));
  EXPECT_NE(transport.index.slots, nullptr);
  EXPECT_EQ(transport.index.nslots, 64u);
  for (int i = 32; i < 1000; ++i) items.push_back(map(uint16_t(1 + i)));
  EXPECT_GE(transport.index.nslots, 1000u);
  const uint32_t grown = transport.index.nslots;

  // Removal from the middle keeps order and back links.
  std::mt19937 rng(5);
  while (items.size() > 40) {
    const size_t at = rng() % items.size();
    pcpc_item_release(items[at]);
    items.erase(items.begin() + long(at));
  }
  EXPECT_LT(transport.index.nslots, grown);
  EXPECT_EQ(walk_of(&transport), items);
  for (pcpitem *item : items) EXPECT_EQ(answered(item), item);
  while (items.size() > 15) {
    pcpc_item_release(items.back());
    items.pop_back();
  }
  EXPECT_EQ(transport.index.slots, nullptr);
  for (pcpitem *item : items) EXPECT_EQ(answered(item), item);
  EXPECT_EQ(walk_of(&transport), items);
}

TEST_F(IndexTable, TakingTheWholeListFreesItsTable) {
  std::vector<pcpitem *> items;
  for (int i = 0; i < 100; ++i) items.push_back(map(8080));
  ASSERT_NE(transport.index.slots, nullptr);
  pcpitem *head = pcpc_item_list_take_all(&transport);
  EXPECT_EQ(head, items.front());
  EXPECT_EQ(transport.index.slots, nullptr);
  EXPECT_TRUE(walk_of(&transport).empty());
  std::vector<pcpitem *> detached;
  for (pcpitem *p = head; p != nullptr; p = p->next) detached.push_back(p);
  EXPECT_EQ(detached, items);  // the items keep their links
  EXPECT_EQ(answered(items[50]), nullptr);
  // Appended again in reverse order: the list and the index follow.
  std::reverse(items.begin(), items.end());
  for (pcpitem *item : items) pcpc_item_list_append(&transport, item);
  EXPECT_EQ(walk_of(&transport), items);
  set_nonce(items[10], nonce_of(items[60]));  // items[10] is now the older
  EXPECT_EQ(answered(items[60]), items[10]);
}

TEST_F(IndexTable, AnItemWhoseNonceWasWrittenBehindTheListsBackCanStillLeave) {
  std::vector<pcpitem *> items;
  for (int i = 0; i < 300; ++i) items.push_back(map(uint16_t(1 + i)));
  pcpitem *odd = items[120];
  const nonce_t was = nonce_of(odd);
  odd->nonce[1] ^= 0x00ff00ffu;  // not through pcpc_item_list_set_nonce
  pcpc_item_release(odd);
  items.erase(items.begin() + 120);
  for (size_t i = 0; i < transport.index.nslots; ++i)
    if (transport.index.hashes[i] != 0) {
      EXPECT_NE(transport.index.slots[i], odd) << "slot " << i;
    }
  EXPECT_EQ(answered(was, 6, 121), nullptr);
  EXPECT_EQ(walk_of(&transport), items);
  for (pcpitem *item : items) EXPECT_EQ(answered(item), item);
}

TEST_F(IndexTable, RemovingAnItemOfAnotherListIsRefused) {
  pcpitem *a = map(1);
  pcpc_transport other{};
  EXPECT_FALSE(pcpc_item_list_remove(&other, a));
  EXPECT_EQ(walk_of(&transport), std::vector<pcpitem *>{a});
  EXPECT_TRUE(pcpc_item_list_remove(&transport, a));
  EXPECT_FALSE(pcpc_item_list_remove(&transport, a));
  EXPECT_TRUE(walk_of(&transport).empty());
  pcpc_item_list_append(&transport, a);
  EXPECT_EQ(walk_of(&transport), std::vector<pcpitem *>{a});
}

TEST_F(IndexTable, ARefusedTableLosesNoItemAndIsLoggedOnce) {
  std::vector<pcpitem *> items;
  for (int i = 0; i < 200; ++i) items.push_back(map(uint16_t(1 + i % 7)));
  set_nonce(items[146], nonce_of(items[20]));  // a duplicate, items[20] older
  pcpc_item_list_take_all(&transport);
  zvtest::LogCapture log;
  // The first table (at 32 items) and its second try (at 64) are refused;
  // the third try (at 128) succeeds.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == 31 || i == 63) zvrt_alloc_fail_nth(1);
    pcpc_item_list_append(&transport, items[i]);
    zvrt_alloc_fail_nth(0);
    if (i == 31 || i == 63 || i == 100) {
      EXPECT_EQ(transport.index.slots, nullptr) << i;
      std::vector<pcpitem *> in(items.begin(), items.begin() + long(i) + 1);
      EXPECT_EQ(walk_of(&transport), in);
      for (pcpitem *item : in) EXPECT_EQ(answered(item), item == items[146] ? items[20] : item);
    }
  }
  EXPECT_NE(transport.index.slots, nullptr);
  EXPECT_EQ(walk_of(&transport), items);
  for (pcpitem *item : items) EXPECT_EQ(answered(item), item == items[146] ? items[20] : item);
  EXPECT_TRUE(log.has("pcpc_item_list_append: nonce index for 32 items: malloc() failed, the list is searched"));
  EXPECT_EQ(index_lines(log), 1);
}

TEST_F(IndexTable, ARefusedGrowthKeepsTheSmallerTableUntilItIsFull) {
  std::vector<pcpitem *> items;
  for (int i = 0; i < 400; ++i) items.push_back(map(uint16_t(1 + i % 7)));
  set_nonce(items[395], nonce_of(items[3]));  // a duplicate, items[3] older
  pcpc_item_list_take_all(&transport);
  size_t next = 0;
  while (transport.index.slots == nullptr || transport.index.count + 1 < transport.index.resize_at)
    pcpc_item_list_append(&transport, items[next++]);
  const uint32_t slots = transport.index.nslots;
  const uint32_t before = transport.index.count;
  zvtest::LogCapture log;
  zvrt_alloc_fail_all(1);
  pcpc_item_list_append(&transport, items[next++]);  // would grow it
  EXPECT_EQ(transport.index.nslots, slots);
  EXPECT_TRUE(log.has("pcpc_item_list_append: nonce index for " + std::to_string(before + 1) +
                      " items: malloc() failed, it keeps " + std::to_string(slots) + " slots"));
  // Filled up with every try refused: the table serves while it has two
  // free slots (a lookup stops at an empty one), then the list is searched.
  while (transport.index.slots != nullptr) {
    ASSERT_LT(next, items.size());
    ASSERT_LT(transport.index.count, transport.index.nslots);
    pcpc_item_list_append(&transport, items[next++]);
  }
  zvrt_alloc_fail_all(0);
  EXPECT_EQ(next, size_t(slots) - 1);
  EXPECT_EQ(index_lines(log), 2);
  EXPECT_TRUE(log.has("pcpc_item_list_append: nonce index for " + std::to_string(slots - 1) +
                      " items: malloc() failed, the table is full, the list is searched"));
  std::vector<pcpitem *> in(items.begin(), items.begin() + long(next));
  EXPECT_EQ(walk_of(&transport), in);
  for (pcpitem *item : in) EXPECT_EQ(answered(item), item == items[395] ? items[3] : item);
  // Made again once the list has doubled.
  while (next < items.size()) pcpc_item_list_append(&transport, items[next++]);
  EXPECT_NE(transport.index.slots, nullptr);
  EXPECT_EQ(walk_of(&transport), items);
  for (pcpitem *item : items) EXPECT_EQ(answered(item), item == items[395] ? items[3] : item);
}

TEST_F(IndexTable, TheOrderOfItemsHoldsWhenNoncesAreSetNewestFirst) {
  std::vector<pcpitem *> items;
  for (int i = 0; i < 46; ++i) items.push_back(map(8080));
  const nonce_t n = nonce_of(items[43]);
  for (size_t i : {45, 44, 43, 42, 41, 40}) set_nonce(items[i], n);
  EXPECT_EQ(answered(n, 6, 8080), items[40]);
  set_nonce(items[7], n);
  EXPECT_EQ(answered(n, 6, 8080), items[7]);
  EXPECT_EQ(walk_of(&transport), items);
}

// ---- the list and its index against a model, with refused memory ----

// A fixed pseudo-random sequence.
struct seeded_rng {
  std::mt19937 rng{2024};
  uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
};

bool protocol_is(const pcpitem *item, const void *arg) {
  return item->protocol == *static_cast<const uint8_t *>(arg);
}

TEST(ItemListModel, RandomAppendsRemovalsAndNonceChangesMatchTheModel) {
  const long live = zvrt_alloc_live();
  // Records that are only list members, never items of a context.
  std::deque<pcpitem> pool(600);
  for (pcpitem &p : pool) std::memset(static_cast<void *>(&p), 0, sizeof p);
  pcpc_transport t{};
  std::vector<pcpitem *> model;  // the list, in order
  seeded_rng r;
  auto small_nonce = [&] { return nonce_t{r.below(6), 1, 2}; };
  // Grows to ~600, shrinks to ~0, three times; 1 in 20 operations runs
  // with the next allocation refused.
  for (int step = 0; step < 30000; ++step) {
    const bool growing = (step / 5000) % 2 == 0;
    if (r.below(20) == 0) zvrt_alloc_fail_nth(1);
    const uint32_t op = r.below(10);
    if (op < (growing ? 6u : 3u)) {
      pcpitem *free_item = nullptr;
      for (int tries = 0; tries < 8 && free_item == nullptr; ++tries) {
        pcpitem *p = &pool[r.below(uint32_t(pool.size()))];
        if (p->list == nullptr) free_item = p;
      }
      if (free_item != nullptr) {
        const nonce_t n = small_nonce();
        pcpc_item_list_set_nonce(free_item, n.data());
        free_item->protocol = uint8_t(r.below(2) ? 6 : 17);
        pcpc_item_list_append(&t, free_item);
        model.push_back(free_item);
      }
    } else if (op < 9 && !model.empty()) {
      const size_t at = r.below(uint32_t(model.size()));
      ASSERT_TRUE(pcpc_item_list_remove(&t, model[at]));
      model.erase(model.begin() + long(at));
    } else if (!model.empty()) {
      const nonce_t n = small_nonce();
      pcpc_item_list_set_nonce(model[r.below(uint32_t(model.size()))], n.data());
    }
    zvrt_alloc_fail_nth(0);
    if (step % 97 == 0) {
      ASSERT_EQ(walk_of(&t), model) << "step " << step;
    }
    const nonce_t q = small_nonce();
    const uint8_t proto = r.below(2) ? 6 : 17;
    pcpitem *expect = nullptr;
    for (pcpitem *p : model)
      if (nonce_of(p) == q && p->protocol == proto) {
        expect = p;
        break;
      }
    // The look-ahead reads only what the lookup reads (the sanitizers
    // check that it stays inside the table).
    pcpc_item_list_prefetch_nonce(&t, q.data(), false);
    pcpc_item_list_prefetch_nonce(&t, q.data(), true);
    ASSERT_EQ(pcpc_item_list_find_nonce(&t, q.data(), protocol_is, &proto), expect) << "step " << step;
  }
  pcpc_item_list_take_all(&t);
  EXPECT_EQ(t.index.slots, nullptr);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

// ---- a netlink transport shared by the IPv4 and IPv6 contexts ----

TEST(SharedNetlinkTransport, AnswersMatchByTheListOfTheTransportForBothContexts) {
  zvtest::NlStandin standin{zvtest::NlFamily()};
  ASSERT_TRUE(standin.ok());
  standin.use();
  std::thread([&] {
    zvrt_clock_set_manual(1);
    callback_log::get() = {};
    inaddr local4 = addr("192.168.7.1"), local6 = addr("2001:db8:7::1");
    pcpc_ctx *v4 = pcpc_create_nl(&local4, 0);
    pcpc_ctx *v6 = pcpc_create_nl(&local6, 0);
    ASSERT_NE(v4, nullptr);
    ASSERT_NE(v6, nullptr);
    pcpc_transport *t = v4->transport;
    ASSERT_EQ(v6->transport, t);

    uint16_t next_eport = 1;
    auto answered = [&](const nonce_t &n, uint8_t protocol, uint16_t iport) -> pcpitem * {
      const uint16_t eport = next_eport++;
      auto msg = map_answer(n, protocol, iport, eport);
      pcpc_answer_map(pcpc_item_list_head(t), msg.data(), msg.size());
      for (pcpitem *p = t->items; p != nullptr; p = p->next)
        if (p->eport == htons(eport)) return p;
      return nullptr;
    };
    auto answered_item = [&](const pcpitem *like) {
      return answered(nonce_of(like), like->protocol, ntohs(like->iport));
    };

    std::vector<pcpitem *> items;
    for (int i = 0; i < 300; ++i)
      items.push_back(pcpc_map_alloc(i % 2 ? v6 : v4, 6, nullptr, uint16_t(5000 + (i / 2) % 10), nullptr, 0, 600, 0,
                                     status_cb, nullptr, deleted_cb));
    ASSERT_NE(t->index.slots, nullptr);
    // An IPv6 item with the nonce, protocol and port of an older IPv4
    // item: the answer goes to the older, whatever the context.
    pcpitem *older4 = items[10];
    pcpitem *newer6 = items[291];
    ASSERT_EQ(older4->ctx, v4);
    ASSERT_EQ(newer6->ctx, v6);
    ASSERT_EQ(older4->iport, newer6->iport);
    set_nonce(newer6, nonce_of(older4));
    std::vector<pcpitem *> order = items;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    for (pcpitem *item : order) EXPECT_EQ(answered_item(item), item == newer6 ? older4 : item);

    // The IPv4 context's items leave the list; the IPv6 items stay in
    // their order and keep matching.
    pcpitem *taken = pcpc_ctx_take_items(v4);
    std::vector<pcpitem *> own6;
    for (pcpitem *item : items)
      if (item->ctx == v6) own6.push_back(item);
    EXPECT_EQ(walk_of(t), own6);
    EXPECT_EQ(answered_item(newer6), newer6);
    EXPECT_EQ(answered_item(items[4]), nullptr);
    EXPECT_EQ(items[4]->ctx, nullptr);
    // Adopted again, they come after the IPv6 items.
    pcpc_ctx_adopt_items(v4, taken);
    EXPECT_EQ(answered_item(older4), newer6);
    EXPECT_EQ(answered_item(items[4]), items[4]);
    EXPECT_EQ(walk_of(t).size(), items.size());

    pcpc_destroy(v4);
    EXPECT_EQ(callback_log::get().count("deleted", older4), 1);
    EXPECT_EQ(walk_of(t), own6);
    for (pcpitem *item : own6) EXPECT_EQ(answered_item(item), item);
    pcpc_destroy(v6);
    EXPECT_EQ(t->items, nullptr);
    EXPECT_EQ(t->index.slots, nullptr);
  }).join();
}

}  // namespace
