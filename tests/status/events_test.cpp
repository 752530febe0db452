// The library's item status events: callbacks registered with
// libpcp_register_itemstatus_event get the records every library user on
// the bus publishes, and a new listener makes everyone publish all items.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "items/item.h"
#include "library/library.h"
#include "lifecycle/lifecycle.h"
#include "platform_svc/privbus.h"
#include "status/itemstatus.h"
#include "status/status_support.h"
#include "support/zvtest.h"

namespace {

using zvstatus::Peer;
using zvstatus::run_until;
using zvstatus::v4;
using zvtest::PrivateBus;

pcpaddr pa(const char *text) {
  inaddr in = v4(text);
  pcpaddr out{};
  EXPECT_EQ(inaddr2pcpaddr(in.family, &in, &out), 0) << text;
  return out;
}

// A MAP item that is not in any context: enough to publish.
pcpitem make_item(uint32_t uniqid, uint32_t state = PCPC_STATE_ACTIVE) {
  pcpitem it{};
  it.opcode = PCPC_OPCODE_MAP;
  it.state = static_cast<uint8_t>(state);
  it.protocol = 6;
  it.iaddr = pa("192.168.1.10");
  it.iport = htons(8080);
  it.eaddr = pa("203.0.113.5");
  it.eport = htons(80);
  it.wanted_lifetime = 600;
  it.uniqid = uniqid;
  return it;
}

// What the callbacks of this process received, in order.
struct Delivery {
  int who;
  pcpitemstatus *status;
};
std::vector<Delivery> g_deliveries;

void record(int who, const pcpitemstatus *s) {
  g_deliveries.push_back({who, pcpitemstatus_clone(s)});
}
void cb_a(const pcpitemstatus *s) {
  record(1, s);
}
void cb_b(const pcpitemstatus *s) {
  record(2, s);
}
void cb_c(const pcpitemstatus *s) {
  record(3, s);
}

size_t count_of(uint32_t uniqid) {
  size_t n = 0;
  for (const Delivery &d : g_deliveries) n += d.status->uniqid == uniqid;
  return n;
}

std::vector<int> callers_of(uint32_t uniqid) {
  std::vector<int> who;
  for (const Delivery &d : g_deliveries)
    if (d.status->uniqid == uniqid) who.push_back(d.who);
  return who;
}

void forget_deliveries() {
  for (Delivery &d : g_deliveries) pcpitemstatus_free(d.status);
  g_deliveries.clear();
}

class StatusEvents : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << "no private dbus-daemon";
    st_ = libpcp_get_state();
    ASSERT_NE(st_, nullptr);
  }
  void TearDown() override {
    libpcp_exit_zelipc();  // unregisters every callback and closes the channel
    EXPECT_EQ(st_->itemstatus_cbs, nullptr);
    if (asks_) {
      zelipc_event_unregister_notifier(asks_, "libpcp_send_itemstatus");
      zelipc_destroy(asks_);
    }
    forget_deliveries();
  }

  // Publishes an item whose uniqid marks the end of a step, and waits for
  // it: every record published before it has arrived by then.
  bool sync(uint32_t marker) {
    pcpitem m = make_item(marker);
    size_t want = count_of(marker) + 1;
    pcpc_item_publish_status(&m, 0);
    return run_until([&] { return count_of(marker) >= want; });
  }

  // A second channel of this thread counting "libpcp_send_itemstatus".
  void count_asks() {
    asks_ = zelipc_create("zvstatus-asks");
    ASSERT_NE(asks_, nullptr);
    ASSERT_EQ(zelipc_event_register_notifier(asks_, "libpcp_send_itemstatus", on_ask, &asks_seen_), 0);
  }
  static void on_ask(zelipc *, const char *, const void *, size_t len, void *data) {
    EXPECT_EQ(len, 0u);
    ++*static_cast<int *>(data);
  }

  PrivateBus bus_;
  libpcp_state *st_ = nullptr;
  zelipc *asks_ = nullptr;
  int asks_seen_ = 0;
};

TEST_F(StatusEvents, SameCallbackTwiceGivesTwoDeliveries) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  ASSERT_NE(st_->ipc, nullptr);
  pcpitem it = make_item(1);
  pcpc_item_publish_status(&it, 0);
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(callers_of(1), (std::vector<int>{1, 1}));

  // One unregister keeps the subscription: the other registration remains.
  EXPECT_EQ(libpcp_unregister_itemstatus_event(cb_a), 0);
  ASSERT_NE(st_->itemstatus_cbs, nullptr);
  pcpitem it2 = make_item(2);
  pcpc_item_publish_status(&it2, 0);
  ASSERT_TRUE(sync(1001));
  EXPECT_EQ(callers_of(2), (std::vector<int>{1}));

  EXPECT_EQ(libpcp_unregister_itemstatus_event(cb_a), 0);
  EXPECT_EQ(st_->itemstatus_cbs, nullptr);
}

TEST_F(StatusEvents, CallbacksRunInRegistrationOrder) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_b), 0);
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_c), 0);
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_b), 0);
  pcpitem it = make_item(3);
  pcpc_item_publish_status(&it, 0);
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(callers_of(3), (std::vector<int>{2, 1, 3, 2}));
}

// An item that ends with an outcome is published twice: the outcome, then
// the state it is left in.
TEST_F(StatusEvents, OutcomeThenState) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  pcpitem it = make_item(4, PCPC_STATE_ALLOCATED);
  it.result = PCPRESULT_LIFETIME_EXCEEDED;
  it.result_code = 2;
  pcpc_item_publish_status(&it, 1);
  pcpc_item_publish_status(&it, 0);
  ASSERT_TRUE(sync(1000));
  ASSERT_EQ(count_of(4), 2u);
  const pcpitemstatus &first = *g_deliveries[0].status;
  const pcpitemstatus &second = *g_deliveries[1].status;
  EXPECT_EQ(first.state, pcpitemstate_error);
  EXPECT_EQ(first.result, PCPRESULT_LIFETIME_EXCEEDED);
  EXPECT_EQ(first.result_code, 2);
  EXPECT_EQ(second.state, pcpitemstate_not_active);
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.result_code, 0);
  EXPECT_EQ(second.uniqid, 4u);
}

std::vector<int> states_of(uint32_t uniqid) {
  std::vector<int> out;
  for (const Delivery &d : g_deliveries)
    if (d.status->uniqid == uniqid) out.push_back(d.status->state);
  return out;
}

// Records of one item published in one loop turn reach the receivers as
// its latest state, except that an outcome and the record of an item's
// end are never replaced.
TEST_F(StatusEvents, RecordsOfOneTurnKeepEachItemsLatestStateAndEveryOutcome) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  ASSERT_TRUE(sync(999));
  forget_deliveries();
  // Activation: not_active, then activating.
  pcpitem a = make_item(21, PCPC_STATE_ALLOCATED);
  pcpc_item_publish_status(&a, 0);
  a.state = PCPC_STATE_ACTIVATING;
  pcpc_item_publish_status(&a, 0);
  pcpc_item_publish_status(&a, 0);  // a retransmission says the same again
  // Active, then disposed with an error: outcome and end both arrive.
  pcpitem b = make_item(22);
  pcpc_item_publish_status(&b, 0);
  b.state = PCPC_STATE_DELETING;
  b.result = PCPRESULT_ERROR;
  b.result_code = 8;
  pcpc_item_publish_status(&b, 1);
  pcpc_item_publish_status(&b, 0);
  // Active, then disposed without an outcome: the end replaces nothing
  // that must stay, and nothing replaces the end.
  pcpitem c = make_item(23);
  pcpc_item_publish_status(&c, 0);
  c.state = PCPC_STATE_DELETING;
  pcpc_item_publish_status(&c, 0);
  // Errorcheck: its error record stays before the state that follows.
  pcpitem d = make_item(24, PCPC_STATE_ERRORCHECK);
  d.result = PCPRESULT_NO_ANSWER;
  pcpc_item_publish_status(&d, 0);
  d.state = PCPC_STATE_ACTIVE;
  pcpc_item_publish_status(&d, 0);
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(states_of(21), (std::vector<int>{pcpitemstate_activating}));
  EXPECT_EQ(states_of(22), (std::vector<int>{pcpitemstate_error, pcpitemstate_not_active}));
  EXPECT_EQ(states_of(23), (std::vector<int>{pcpitemstate_not_active}));
  EXPECT_EQ(states_of(24), (std::vector<int>{pcpitemstate_error, pcpitemstate_active}));
  ASSERT_EQ(count_of(22), 2u);
  EXPECT_EQ(g_deliveries[1].status->result, PCPRESULT_ERROR);
  EXPECT_EQ(g_deliveries[1].status->result_code, 8);
}

TEST_F(StatusEvents, EveryRegistrationAsksEveryone) {
  count_asks();
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  ASSERT_TRUE(run_until([&] { return asks_seen_ >= 1; }));
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_b), 0);
  ASSERT_TRUE(run_until([&] { return asks_seen_ >= 2; }));
  libpcp_trigger_itemstatus_event();
  ASSERT_TRUE(run_until([&] { return asks_seen_ >= 3; }));
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(asks_seen_, 3);

  // Without callbacks a trigger sends nothing.
  EXPECT_EQ(libpcp_unregister_itemstatus_event(cb_a), 0);
  EXPECT_EQ(libpcp_unregister_itemstatus_event(cb_b), 0);
  libpcp_trigger_itemstatus_event();
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_c), 0);  // one more ask, to wait for
  ASSERT_TRUE(run_until([&] { return asks_seen_ >= 4; }));
  ASSERT_TRUE(sync(1001));
  EXPECT_EQ(asks_seen_, 4);
}

TEST_F(StatusEvents, NullCallbacks) {
  zvtest::LogCapture log;
  EXPECT_EQ(libpcp_register_itemstatus_event(nullptr), 0);
  EXPECT_TRUE(log.has("libpcp_register_itemstatus_event: eventcb is NULL"));
  EXPECT_EQ(st_->itemstatus_cbs, nullptr);
  EXPECT_EQ(libpcp_unregister_itemstatus_event(nullptr), 0);
  EXPECT_TRUE(log.has("libpcp_unregister_itemstatus_event: eventcb is NULL"));
}

TEST_F(StatusEvents, UnregisterOfAnotherCallbackKeepsTheSubscription) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  EXPECT_EQ(libpcp_unregister_itemstatus_event(cb_b), 0);
  pcpitem it = make_item(5);
  pcpc_item_publish_status(&it, 0);
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(callers_of(5), (std::vector<int>{1}));
  EXPECT_EQ(libpcp_unregister_itemstatus_event(cb_a), 0);
  // On an empty list the handler is unregistered again: the bus has none.
  EXPECT_LT(libpcp_unregister_itemstatus_event(cb_a), 0);
}

TEST_F(StatusEvents, NodeAllocationFailure) {
  ASSERT_NE(libpcp_ensure_ipc(), nullptr);
  long live = zvrt_alloc_live();
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(libpcp_register_itemstatus_event(cb_a), -1);
  zvrt_alloc_fail_nth(0);
  EXPECT_EQ(st_->itemstatus_cbs, nullptr);
  EXPECT_EQ(zvrt_alloc_live(), live);
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(libpcp_register_itemstatus_event(cb_b), -1);
  zvrt_alloc_fail_nth(0);
  ASSERT_NE(st_->itemstatus_cbs, nullptr);
  EXPECT_EQ(st_->itemstatus_cbs->next, nullptr);
}

// ---- callbacks that change the list while they are called ----

void cb_drop_self(const pcpitemstatus *s) {
  record(1, s);
  libpcp_unregister_itemstatus_event(cb_drop_self);
}
void cb_drop_c(const pcpitemstatus *s) {
  record(2, s);
  libpcp_unregister_itemstatus_event(cb_c);
}

TEST_F(StatusEvents, CallbackUnregistersItself) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_drop_self), 0);
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_b), 0);
  pcpitem it = make_item(6);
  pcpc_item_publish_status(&it, 0);
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(callers_of(6), (std::vector<int>{1, 2}));
  pcpitem it2 = make_item(7);
  pcpc_item_publish_status(&it2, 0);
  ASSERT_TRUE(sync(1001));
  EXPECT_EQ(callers_of(7), (std::vector<int>{2}));
}

TEST_F(StatusEvents, OnlyCallbackUnregistersItself) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_drop_self), 0);
  pcpitem it = make_item(8);
  pcpc_item_publish_status(&it, 0);
  ASSERT_TRUE(run_until([] { return count_of(8) >= 1; }));
  EXPECT_EQ(st_->itemstatus_cbs, nullptr);
  // The subscription ended with it: a callback added now starts afresh.
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_b), 0);
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(callers_of(8), (std::vector<int>{1}));
}

TEST_F(StatusEvents, CallbackUnregistersTheNextOne) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_drop_c), 0);
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_c), 0);
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  pcpitem it = make_item(9);
  pcpc_item_publish_status(&it, 0);
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(callers_of(9), (std::vector<int>{2, 1}));
}

// ---- without a bus ----

class StatusNoBus : public testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zvstatus-no-bus", 1);
    st_ = libpcp_get_state();
    ASSERT_NE(st_, nullptr);
  }
  void TearDown() override { libpcp_exit_zelipc(); }
  libpcp_state *st_ = nullptr;
};

TEST_F(StatusNoBus, PublishingNeitherOpensAChannelNorComplains) {
  ASSERT_EQ(st_->ipc, nullptr);
  long live = zvrt_alloc_live();
  zvtest::LogCapture log;
  pcpitem it = make_item(10);
  pcpc_item_publish_status(&it, 0);
  pcpc_item_publish_status(&it, 1);
  EXPECT_EQ(st_->ipc, nullptr);
  EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
  EXPECT_EQ(zvrt_alloc_live(), live);
}

TEST_F(StatusNoBus, RegistrationFailsAndKeepsNothing) {
  zvtest::LogCapture log;
  EXPECT_LT(libpcp_register_itemstatus_event(cb_a), 0);
  EXPECT_EQ(st_->itemstatus_cbs, nullptr);
  EXPECT_TRUE(log.contains("zelipc_create(")) << testing::PrintToString(log.lines());
  libpcp_trigger_itemstatus_event();
  EXPECT_EQ(st_->itemstatus_cbs, nullptr);
}

// ---- another process answers with all its items ----

// Items of a peer: in its IPv4 context two (one active MAP, one PEER), in
// its IPv6 context one. The contexts are records of the peer's own, with
// no transport behind them that would send anything.
struct PeerContexts {
  pcpc_transport tr4{};
  pcpc_transport tr6{};
  pcpc_ctx ctx4{};
  pcpc_ctx ctx6{};
};

void nop_status(pcpitem *, pcpresult) {}

ZVSTATUS_PEER_ROLE(items) {
  if (libpcp_init(0) < 0) return 10;  // no server list: 1, no context yet
  libpcp_state *st = libpcp_get_state();
  static PeerContexts c;
  c.ctx4.family = 2;
  c.ctx4.max_lifetime = 600;
  c.ctx4.local_addr = pa("192.168.1.2");
  c.ctx4.transport = &c.tr4;
  c.ctx6.family = 10;
  c.ctx6.max_lifetime = 600;
  c.ctx6.local_addr = pa("2001:db8::2");
  c.ctx6.transport = &c.tr6;
  st->ctx_v4 = &c.ctx4;
  st->ctx_v6 = &c.ctx6;
  inaddr in4 = v4("192.168.1.10"), ex4 = v4("0.0.0.0"), r4 = v4("198.51.100.1"), in6 = v4("2001:db8::10");
  pcpitem *m = pcpc_map_alloc(nullptr, 6, &in4, 8080, &ex4, 0, 3600, 0, nop_status, nullptr, nop_status);
  pcpitem *p =
      pcpc_peer_alloc(nullptr, 17, &in4, 5060, nullptr, 0, &r4, 5061, 3600, 0, nop_status, nullptr, nop_status);
  pcpitem *m6 = pcpc_map_alloc(nullptr, 17, &in6, 53, nullptr, 0, 0, 0, nop_status, nullptr, nop_status);
  if (!m || !p || !m6) return 11;
  pcpc_item_set_uniqid(m, 101);
  pcpc_item_set_uniqid(p, 102);
  pcpc_item_set_uniqid(m6, 201);
  m->state = PCPC_STATE_ACTIVE;
  m->eaddr = pa("203.0.113.5");
  m->eport = htons(80);
  link.say('r');
  run_until([&] { return link.heard_something(); }, 30000);
  return 0;
}

// A state record is made from the item when it leaves; one still waiting
// when the item's record is released is made from the item as it was then.
TEST_F(StatusEvents, WaitingRecordOfAReleasedItemShowsItsLastState) {
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  ASSERT_TRUE(sync(999));
  forget_deliveries();
  PeerContexts c;
  c.ctx4.family = 2;
  c.ctx4.max_lifetime = 600;
  c.ctx4.local_addr = pa("192.168.1.2");
  c.ctx4.transport = &c.tr4;
  st_->ctx_v4 = &c.ctx4;
  inaddr in4 = v4("192.168.1.10");
  pcpitem *item = pcpc_map_alloc(nullptr, 6, &in4, 8080, nullptr, 0, 3600, 0, nop_status, nullptr, nop_status);
  ASSERT_NE(item, nullptr);
  pcpc_item_set_uniqid(item, 31);
  pcpc_item_publish_status(item, 0);
  item->state = PCPC_STATE_ACTIVATING;
  pcpc_item_publish_status(item, 0);
  pcpc_item_release(item);
  st_->ctx_v4 = nullptr;
  // A stack item whose record is settled, then changed.
  pcpitem b = make_item(32, PCPC_STATE_ACTIVATING);
  pcpc_item_publish_status(&b, 0);
  pcpc_item_status_settle(&b);
  b.state = PCPC_STATE_ACTIVE;
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(states_of(31), (std::vector<int>{pcpitemstate_activating}));
  EXPECT_EQ(states_of(32), (std::vector<int>{pcpitemstate_activating}));
  ASSERT_EQ(count_of(31), 1u);
  EXPECT_EQ(g_deliveries[0].status->iport, 8080);
}

TEST_F(StatusEvents, AnotherProcessAnswersWithAllItsItems) {
  Peer peer("items");
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.hear(), 'r');

  ASSERT_EQ(libpcp_register_itemstatus_event(cb_a), 0);
  ASSERT_TRUE(run_until([] { return count_of(201) >= 1; }));
  std::vector<uint32_t> order;
  for (const Delivery &d : g_deliveries) order.push_back(d.status->uniqid);
  EXPECT_EQ(order, (std::vector<uint32_t>{101, 102, 201}));
  const pcpitemstatus &map = *g_deliveries[0].status;
  EXPECT_EQ(map.state, pcpitemstate_active);
  EXPECT_EQ(map.is_map, 1u);
  EXPECT_EQ(map.iport, 8080);
  EXPECT_EQ(map.eport, 80);
  EXPECT_TRUE(zvstatus::field_equal(map.eaddr, v4("203.0.113.5")));
  const pcpitemstatus &peer_item = *g_deliveries[1].status;
  EXPECT_EQ(peer_item.state, pcpitemstate_not_active);
  EXPECT_EQ(peer_item.is_map, 0u);
  EXPECT_EQ(peer_item.rport, 5061);
  EXPECT_TRUE(zvstatus::field_equal(peer_item.raddr, v4("198.51.100.1")));
  const pcpitemstatus &v6 = *g_deliveries[2].status;
  EXPECT_TRUE(zvstatus::field_equal(v6.iaddr, v4("2001:db8::10")));
  EXPECT_EQ(v6.lifetime, INFINITE_LIFETIME);

  // A second registration asks again; each record now reaches both nodes.
  ASSERT_EQ(libpcp_register_itemstatus_event(cb_b), 0);
  ASSERT_TRUE(run_until([] { return count_of(201) >= 3; }));
  EXPECT_EQ(callers_of(101), (std::vector<int>{1, 1, 2}));

  // So does a trigger.
  libpcp_trigger_itemstatus_event();
  ASSERT_TRUE(run_until([] { return count_of(201) >= 5; }));
  EXPECT_EQ(callers_of(102), (std::vector<int>{1, 1, 2, 1, 2}));
  ASSERT_TRUE(sync(1000));
  EXPECT_EQ(count_of(101), 5u);

  peer.say('q');
  EXPECT_EQ(peer.wait_exit(), 0);
}

}  // namespace
