// Edge cases of the state machine: requested lifetimes, activation of a
// held mapping, the renewal guard, the short-term rule, capped lifetimes,
// reentrant deletion from the callbacks and the letsencrypt description.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "answers.h"
#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"
#include "lifecycle/renewal.h"
#include "netlink/nl.h"
#include "udp/udp.h"

namespace lifetest {
namespace {

using Events = std::vector<std::string>;

class Edge : public ::testing::Test {
 protected:
  void TearDown() override { h.end_everything(); }
  Harness h;
  pcpc_ctx *ctx = h.make_ctx(2, 600);
};

TEST_F(Edge, RetransmissionAfterWantedLifetimeSendsDeactivation) {
  pcpitem *item = h.map(ctx, 17, 5060, 5);
  pcpc_item_activate(item);
  EXPECT_EQ(h.requests.back().lifetime, 5u);
  uint32_t t0 = h.now();
  h.advance_ms(3300);  // first retransmission (3 s, +-10 %): 2 or 3 s left
  EXPECT_EQ(h.requests.back().lifetime, t0 + 5 - h.requests.back().at_ms / 1000);
  EXPECT_EQ(state_of(item), "activating");
  h.advance_ms(6600);  // second one (6 s later, +-10 %): the wanted lifetime is over
  EXPECT_EQ(h.requests.back().lifetime, 0u);
  EXPECT_EQ(state_of(item), "deactivating");
}

TEST_F(Edge, RenewalAfterWantedLifetimeSendsDeactivation) {
  pcpitem *item = h.map(ctx, 17, 5060, 5);
  pcpc_item_activate(item);
  pcpc_item_success(item, 5, 0);
  ctimer_unsetup_internal(&item->timer, 2);
  h.advance_s(6);
  h.requests.clear();
  EXPECT_EQ(pcpc_item_renew(item, 0), 0);
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].lifetime, 0u);
  EXPECT_EQ(state_of(item), "deactivating");
}

TEST_F(Edge, RequestedLifetimeNeverAboveWhatIsLeft) {
  pcpitem *item = h.map(ctx, 17, 5060, 100);
  uint32_t t0 = h.now();
  pcpc_item_activate(item);
  EXPECT_EQ(h.requests.back().lifetime, 100u);
  pcpc_item_success(item, 40, 0);
  // The renewal point lies in [t0 + 20, t0 + 24]; the request then asks
  // for what is left of the 100 s.
  h.advance_s(25);
  ASSERT_GE(h.requests.size(), 2u);
  uint32_t sent_at = static_cast<uint32_t>(h.requests[1].at_ms / 1000);
  EXPECT_GE(sent_at, t0 + 20);
  EXPECT_LE(sent_at, t0 + 24);
  EXPECT_EQ(h.requests[1].lifetime, t0 + 100 - sent_at);

  pcpitem *forever = h.map(ctx, 17, 5061, 0);
  pcpc_item_activate(forever);
  EXPECT_EQ(h.requests.back().lifetime, 600u);  // max_lifetime
}

TEST_F(Edge, ActivatingActiveItemSendsNothingButRestartsWantedLifetime) {
  pcpitem *item = h.map(ctx, 17, 5060, 1000);
  pcpc_item_activate(item);
  pcpc_item_success(item, 600, 0);
  h.advance_s(100);
  h.requests.clear();
  h.clear_events();
  EXPECT_EQ(pcpc_item_activate(item), 0);
  EXPECT_TRUE(h.requests.empty());
  EXPECT_EQ(item->start_time, h.now());
  EXPECT_EQ(state_of(item), "active");
  EXPECT_TRUE(h.take_events(h.track(item).id).empty());

  // Changed filters are sent.
  item->filter_version_wanted++;
  EXPECT_EQ(pcpc_item_activate(item), 0);
  EXPECT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(state_of(item), "renewing");
}

TEST_F(Edge, RenewWithinFourSecondsRefusedWithoutProxy) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 600, 0);
  h.advance_s(3);
  h.requests.clear();
  EXPECT_EQ(pcpc_item_renew(item, 0), -1);
  EXPECT_EQ(pcpc_item_renew(item, 50), -1);
  EXPECT_TRUE(h.requests.empty());
  EXPECT_EQ(item->wanted_lifetime, INFINITE_LIFETIME);
  EXPECT_EQ(state_of(item), "active");
  h.advance_s(1);
  EXPECT_EQ(pcpc_item_renew(item, 0), 0);
  EXPECT_EQ(h.requests.size(), 1u);

  ctx->proxy = 1;
  pcpitem *p = h.map(ctx, 17, 5061, 0);
  pcpc_item_activate(p);
  pcpc_item_success(p, 600, 0);
  h.requests.clear();
  EXPECT_EQ(pcpc_item_renew(p, 0), 0);
  EXPECT_EQ(h.requests.size(), 1u);
}

TEST_F(Edge, RenewWithNewLifetime) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 600, 0);
  h.advance_s(10);
  EXPECT_EQ(pcpc_item_renew(item, 50), 0);
  EXPECT_EQ(h.requests.back().lifetime, 50u);
  EXPECT_EQ(item->wanted_lifetime, 50u);
  EXPECT_EQ(item->start_time, h.now());
  h.advance_s(10);
  EXPECT_EQ(pcpc_item_renew(item, 5000), 0);
  EXPECT_EQ(h.requests.back().lifetime, 600u);  // capped by max_lifetime
}

struct ShortTermCase {
  pcpresult result;
  int code;
  uint32_t flags;
  bool short_term;
};

class ShortTerm : public ::testing::TestWithParam<ShortTermCase> {};

TEST_P(ShortTerm, Rule) {
  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
  const ShortTermCase &c = GetParam();
  pcpitem *item = h.map(ctx, 17, 5060, 0, c.flags);
  EXPECT_EQ(pcpitem_is_short_term_error(item, c.result, static_cast<uint8_t>(c.code)), c.short_term)
      << "result " << c.result << " code " << c.code << " flags " << c.flags;
  h.end_everything();
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, ShortTerm,
    ::testing::Values(
        ShortTermCase{PCPRESULT_NO_ANSWER, 7, 0, true}, ShortTermCase{PCPRESULT_NO_ANSWER, 0, 0, true},
        ShortTermCase{PCPRESULT_RETRANSMIT_EXCEEDED, 0, 0, true}, ShortTermCase{PCPRESULT_ERROR, 0, 0, false},
        ShortTermCase{PCPRESULT_ERROR, 1, 0, false}, ShortTermCase{PCPRESULT_ERROR, 2, 0, true},
        ShortTermCase{PCPRESULT_ERROR, 3, 0, false}, ShortTermCase{PCPRESULT_ERROR, 4, 0, false},
        ShortTermCase{PCPRESULT_ERROR, 5, 0, false}, ShortTermCase{PCPRESULT_ERROR, 6, 0, false},
        ShortTermCase{PCPRESULT_ERROR, 7, 0, true}, ShortTermCase{PCPRESULT_ERROR, 8, 0, true},
        ShortTermCase{PCPRESULT_ERROR, 9, 0, false}, ShortTermCase{PCPRESULT_ERROR, 10, 0, true},
        ShortTermCase{PCPRESULT_ERROR, 11, 0, true}, ShortTermCase{PCPRESULT_ERROR, 11, PCPC_CFG_PREFER_FAILURE, false},
        ShortTermCase{PCPRESULT_ERROR, 8, PCPC_CFG_PREFER_FAILURE, true}, ShortTermCase{PCPRESULT_ERROR, 12, 0, false},
        ShortTermCase{PCPRESULT_ERROR, 13, 0, false}, ShortTermCase{PCPRESULT_ERROR, 255, 0, false},
        ShortTermCase{PCPRESULT_ERROR, 256 + 7, 0, true},  // taken as 8 bits
        ShortTermCase{PCPRESULT_OK, 0, 0, false}, ShortTermCase{PCPRESULT_LIFETIME_EXCEEDED, 0, 0, false},
        ShortTermCase{PCPRESULT_RESOURCE_PROBLEM, 0, 0, false}, ShortTermCase{PCPRESULT_SHUTDOWN, 0, 0, false}));

TEST_F(Edge, CannotProvideExternalEndsItemThatPrefersFailure) {
  pcpitem *keep = h.map(ctx, 6, 80, 0);
  pcpitem *fail = h.map(ctx, 6, 81, 0, PCPC_CFG_PREFER_FAILURE);
  pcpc_item_activate(keep);
  pcpc_item_activate(fail);
  pcpc_item_complete(keep, PCPRESULT_ERROR, 11);
  pcpc_item_complete(fail, PCPRESULT_ERROR, 11);
  EXPECT_EQ(state_of(keep), "errorcheck");
  EXPECT_EQ(h.track(fail).deleted_result, PCPRESULT_ERROR);
}

TEST_F(Edge, GrantedLifetimeCappedAtOneDay) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 100000, 0);
  EXPECT_EQ(item->lifetime, 86400u);
  uint32_t left = 0;
  EXPECT_EQ(pcpc_item_get_time_left(item, &left), 0);
  EXPECT_GE(left, 43200u);
  EXPECT_LT(left, 43200u + 10800u);
}

// A success that grants lifetime 0 to a request that asked for more holds
// no mapping, whatever the state that asked: the item is in errorcheck
// (not active, not held), the caller was told once, and the errorcheck
// runtime retries it.
TEST_F(Edge, SuccessWithLifetimeZeroIsNoMapping) {
  struct Row {
    const char *from;
    int status_calls;  // status_callback calls from the answer
  };
  for (const Row &row : {Row{"activating", 1}, Row{"active", 1}, Row{"renewing", 1}, Row{"errorcheck", 0}}) {
    SCOPED_TRACE(row.from);
    pcpitem *item = h.map(ctx, 17, 5060, 0);
    pcpc_item_activate(item);
    std::string from = row.from;
    if (from == "errorcheck") pcpc_item_complete(item, PCPRESULT_NO_ANSWER, 7);
    if (from == "active" || from == "renewing") pcpc_item_success(item, 600, 0);
    if (from == "renewing") pcpc_item_execute(item, 1, 0, 0);
    ASSERT_EQ(state_of(item), from);
    ASSERT_EQ(h.requests.back().lifetime, 600u);
    Track &t = h.track(item);
    int before = t.status_calls;
    pcpc_item_success(item, 0, 0);
    EXPECT_EQ(state_of(item), "errorcheck");
    EXPECT_EQ(pcpc_item_is_active(item), 0);
    EXPECT_EQ(item->result, static_cast<uint32_t>(PCPRESULT_ERROR));
    EXPECT_EQ(item->result_code, 7);
    EXPECT_EQ(t.status_calls - before, row.status_calls);
    EXPECT_EQ(t.deleted_calls, 0);
    EXPECT_TRUE(ctransmit_runtime_is_running(pcpc_item_ec(item)));
    size_t sent = h.requests_of(item).size();
    h.advance_s(7);  // the errorcheck runtime's first point: 4 s +- 2 s
    EXPECT_GT(h.requests_of(item).size(), sent) << "not retried";
    pcpc_item_delete(item);
    h.next_turn();
  }
}

TEST_F(Edge, ShortTermCodesInErrorcheckNeverCallBack) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  Track &t = h.track(item);
  EXPECT_EQ(t.status_calls, 1);
  h.clear_events();
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  EXPECT_TRUE(h.take_events(t.id).empty());
  ctransmit_runtime_stop(pcpc_item_ec(item));
  pcpc_item_complete(item, PCPRESULT_ERROR, 10);
  EXPECT_EQ(h.take_events(t.id), Events{"puberr"});
  EXPECT_TRUE(ctransmit_runtime_is_running(pcpc_item_ec(item))) << "errorcheck runtime not restarted";
  EXPECT_EQ(item->result_code, 10);
  EXPECT_EQ(t.status_calls, 1);
}

// The errorcheck runtime is made on the item's first errorcheck and kept
// until the item is freed: a later errorcheck needs no memory, and the
// send count it keeps goes on.
TEST_F(Edge, ErrorcheckRuntimeIsMadeOnceAndKept) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  EXPECT_EQ(pcpc_item_ec(item), nullptr) << "made before an errorcheck";
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  ASSERT_NE(pcpc_item_ec(item), nullptr);
  const ctransmit_runtime *made = pcpc_item_ec(item);
  const unsigned long sends = ctransmit_runtime_sendcount(pcpc_item_ec(item));
  EXPECT_TRUE(ctransmit_runtime_is_running(pcpc_item_ec(item)));
  pcpc_item_success(item, 600, 0);
  ASSERT_EQ(state_of(item), "active");
  EXPECT_EQ(pcpc_item_ec(item), made);
  EXPECT_FALSE(ctransmit_runtime_is_running(pcpc_item_ec(item)));
  zvrt_alloc_fail_all(1);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  zvrt_alloc_fail_all(0);
  EXPECT_EQ(state_of(item), "errorcheck");
  EXPECT_EQ(pcpc_item_ec(item), made);
  EXPECT_TRUE(ctransmit_runtime_is_running(pcpc_item_ec(item))) << "the second errorcheck needed memory";
  EXPECT_GT(ctransmit_runtime_sendcount(pcpc_item_ec(item)), sends);
}

// When the errorcheck runtime cannot be made the item has no retries: that
// is logged, and the item still ends once, freeing what it has.
TEST_F(Edge, ErrorcheckRuntimeWithoutMemoryIsLoggedAndTheItemEnds) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  zvrt_alloc_fail_all(1);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  zvrt_alloc_fail_all(0);
  EXPECT_TRUE(h.log.contains("retries not started"));
  EXPECT_EQ(state_of(item), "errorcheck");
  EXPECT_EQ(pcpc_item_ec(item), nullptr);
  Track &t = h.track(item);
  pcpc_item_delete(item);
  h.next_turn();
  EXPECT_EQ(t.deleted_calls, 1);
}

TEST_F(Edge, NetworkErrorWhileDeactivatingEndsWithOkAndCode7) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 600, 0);
  pcpc_item_delete(item);
  int code_seen = -1;
  h.track(item).on_deleted = [&](pcpitem *i, pcpresult) { code_seen = i->result_code; };
  pcpc_item_network_error(item);
  EXPECT_EQ(h.track(item).deleted_result, PCPRESULT_OK);
  EXPECT_EQ(code_seen, 7);
}

TEST_F(Edge, NetworkErrorOfItemWithoutContext) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  _pcpc_item_remove(item);
  pcpc_item_network_error(item);
  EXPECT_TRUE(h.log.contains("pcpc_item_network_error: "));
  EXPECT_TRUE(h.log.contains(": ctx not set"));
  item->ctx = ctx;
  pcpc_item_list_append(ctx->transport, item);
}

// Deleting from inside the callbacks of a success of a held mapping: the
// deactivation goes out, and once the callback returned the item ends.
struct ReentrantCase {
  const char *name;
  bool renewing;
  bool with_changed;
  Events expect;
};

class ReentrantSuccess : public ::testing::TestWithParam<ReentrantCase> {};

TEST_P(ReentrantSuccess, DeleteFromCallback) {
  const ReentrantCase &c = GetParam();
  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
  Server server(h);
  pcpitem *item = h.map(ctx, 17, 5060, 0, 0, false, c.with_changed);
  pcpc_item_activate(item);
  server.reply(h.requests.back(), 0, 600);
  ASSERT_EQ(state_of(item), "active");
  if (c.renewing) pcpc_item_execute(item, 1, 0, 0);
  Track &t = h.track(item);
  t.on_changed = [](pcpitem *i) { pcpc_item_delete(i); };
  t.on_status = [](pcpitem *i, pcpresult) { pcpc_item_delete(i); };
  h.clear_events();
  Request req = h.requests.back();
  pcpc_item_success(item, 600, 1);
  EXPECT_EQ(h.take_events(t.id), c.expect);
  EXPECT_EQ(t.deleted_calls, 1);
  EXPECT_EQ(t.deleted_result, PCPRESULT_OK);
  // The answer to the deactivation matches nothing any more.
  Request deletion = h.requests.back();
  EXPECT_EQ(deletion.lifetime, 0u);
  server.reply(deletion, 0, 0);
  EXPECT_TRUE(h.take_all_events().empty());
  h.end_everything();
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, ReentrantSuccess,
    ::testing::Values(
        ReentrantCase{"active_changed", false, true, {"chg", "send 0", "pub deactivating", "pub deleting", "del 0"}},
        ReentrantCase{"active_status", false, false, {"cb 0", "send 0", "pub deactivating", "pub deleting", "del 0"}},
        ReentrantCase{"renewing_changed", true, true, {"chg", "send 0", "pub deactivating", "pub deleting", "del 0"}},
        ReentrantCase{"renewing_status", true, false, {"cb 0", "send 0", "pub deactivating", "pub deleting", "del 0"}}),
    [](const ::testing::TestParamInfo<ReentrantCase> &tp) { return std::string(tp.param.name); });

TEST_F(Edge, ItemEndingInsideChangedCallbackIsLeftAlone) {
  // A callback that ends the item at once (its context went away) leaves
  // nothing for the success path to touch.
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 600, 0);
  Track &t = h.track(item);
  t.on_changed = [](pcpitem *i) { pcpc_item_dispose(i, PCPRESULT_SHUTDOWN); };
  h.clear_events();
  pcpc_item_success(item, 600, 1);
  EXPECT_EQ(h.take_events(t.id), (Events{"chg", "puberr", "pub deleting", "del 6"}));
}

TEST_F(Edge, DeleteFromStatusCallbackOfFirstSuccess) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  Track &t = h.track(item);
  t.on_status = [](pcpitem *i, pcpresult) { pcpc_item_delete(i); };
  h.clear_events();
  pcpc_item_success(item, 600, 0);
  EXPECT_EQ(h.take_events(t.id), (Events{"pub active", "cb 0", "send 0"}));
  EXPECT_EQ(state_of(item), "deactivating");
}

TEST_F(Edge, DeleteFromStatusCallbackOfShortTermError) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  Track &t = h.track(item);
  t.on_status = [](pcpitem *i, pcpresult) { pcpc_item_delete(i); };
  h.clear_events();
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  EXPECT_EQ(h.take_events(t.id), (Events{"puberr", "cb 4"}));
  EXPECT_EQ(state_of(item), "deleting");
  h.next_turn();
  EXPECT_EQ(h.take_events(t.id), Events{"del 0"});
}

TEST_F(Edge, EveryRetransmissionOfFirstRequestPublishesActivating) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  h.clear_events();
  h.advance_ms((3 + 6 + 12) * 1100);  // three retransmissions, each +-10 %
  EXPECT_EQ(h.take_events(h.track(item).id),
            (Events{"pub activating", "send 600", "pub activating", "send 600", "pub activating", "send 600"}));
}

TEST_F(Edge, FailedHandOverKeepsStateAndRetries) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  h.send_result = -3;
  EXPECT_EQ(pcpc_item_activate(item), -3);
  EXPECT_EQ(state_of(item), "activating");
  EXPECT_EQ(item->last_req_error, 1u);
  EXPECT_EQ(item->last_req, h.now());
  h.send_result = 0;
  h.advance_ms(3300);  // 3 s, +-10 %
  EXPECT_EQ(h.requests.size(), 2u);
  EXPECT_EQ(item->last_req_error, 0u);
}

TEST_F(Edge, UnknownTransportOrOpcodeFails) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  item->opcode = 7;
  EXPECT_EQ(pcpc_item_activate(item), -1);
  EXPECT_EQ(item->last_req_error, 1u);
  item->opcode = PCPC_OPCODE_MAP;
  ctx->transport->ops = nullptr;
  item->start_time = h.now() - 10;
  EXPECT_EQ(pcpc_item_renew(item, 0), -1);
  ctx->transport->ops = &pcpc_udp_ops;
  EXPECT_TRUE(h.requests.empty());
}

TEST_F(Edge, NetlinkItemsGoThroughTheKernelCommands) {
  // The kernel's commands are not there yet: the hand-over fails and the
  // request runtime keeps trying.
  ctx->transport->ops = &pcpc_nl_ops;
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  EXPECT_NE(pcpc_item_activate(item), 0);
  EXPECT_EQ(state_of(item), "activating");
  EXPECT_TRUE(ctransmit_runtime_is_running(&item->rt));
  ctx->transport->ops = &pcpc_udp_ops;
}

TEST_F(Edge, ExecuteRefusedForEndingItems) {
  pcpitem *item = h.map(ctx, 17, 5060, 5);
  pcpc_item_activate(item);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  pcpc_item_delete(item);  // deferred: deleting
  h.requests.clear();
  item->start_time = 0;  // the wanted lifetime is long over
  EXPECT_EQ(pcpc_item_execute(item, 1, 0, 0), -1);
  EXPECT_EQ(pcpc_item_execute(item, 0, 0, 0), -1);
  EXPECT_EQ(state_of(item), "deleting");
  EXPECT_TRUE(h.requests.empty());
  EXPECT_TRUE(h.log.contains("pcpc_item_execute: "));
  EXPECT_TRUE(h.log.contains(": in status deleting"));
}

struct LetsencryptCase {
  const char *name;
  int opcode;
  pcpitemtype type;
  uint8_t protocol;
  uint16_t eport;
  bool marked;
};

class Letsencrypt : public ::testing::TestWithParam<LetsencryptCase> {};

TEST_P(Letsencrypt, Description) {
  const LetsencryptCase &c = GetParam();
  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
  pcpitem *item = c.opcode == PCPC_OPCODE_MAP ? h.map(ctx, c.protocol, 8080, 0) : h.peer(ctx, c.protocol, 8080, 80, 0);
  item->itemtype = c.type;
  item->wanted_eport = htons(c.eport);
  pcpc_item_activate(item);
  if (c.marked) {
    ASSERT_NE(pcpc_extra(item).desc, nullptr);
    EXPECT_STREQ(pcpc_extra(item).desc, "**letsencrypt**");
    EXPECT_EQ(pcpc_extra(item).desclen, 15);
  } else {
    EXPECT_EQ(pcpc_extra(item).desc, nullptr);
  }
  h.end_everything();
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Letsencrypt,
    ::testing::Values(LetsencryptCase{"map_tcp_80", PCPC_OPCODE_MAP, PCPITEMTYPE_LETSENCRYPT, 6, 80, true},
                      LetsencryptCase{"map_udp_80", PCPC_OPCODE_MAP, PCPITEMTYPE_LETSENCRYPT, 17, 80, false},
                      LetsencryptCase{"map_tcp_443", PCPC_OPCODE_MAP, PCPITEMTYPE_LETSENCRYPT, 6, 443, false},
                      LetsencryptCase{"proxy_type", PCPC_OPCODE_MAP, PCPITEMTYPE_PROXY_LETSENCRYPT, 6, 80, false},
                      LetsencryptCase{"https_type", PCPC_OPCODE_MAP, PCPITEMTYPE_HTTPS, 6, 80, false},
                      LetsencryptCase{"peer", PCPC_OPCODE_PEER, PCPITEMTYPE_LETSENCRYPT, 6, 80, false}),
    [](const ::testing::TestParamInfo<LetsencryptCase> &tp) { return std::string(tp.param.name); });

TEST_F(Edge, LetsencryptDescriptionOnlyOnFirstActivation) {
  pcpitem *item = h.map(ctx, 6, 8080, 0);
  item->itemtype = PCPITEMTYPE_LETSENCRYPT;
  item->wanted_eport = htons(80);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);  // allocated: nothing
  pcpc_item_activate(item);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  pcpc_item_set_desc(item, "mine", 0);
  pcpc_item_activate(item);  // errorcheck: the description stays
  EXPECT_STREQ(pcpc_extra(item).desc, "mine");
}

TEST_F(Edge, StateQueries) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  uint32_t left = 77;
  EXPECT_EQ(pcpc_reply_pending(item), 0);
  EXPECT_EQ(pcpc_item_is_active(item), 0);
  EXPECT_EQ(pcpc_item_get_time_left(item, &left), -1);
  EXPECT_EQ(left, 77u);
  pcpc_item_activate(item);
  EXPECT_EQ(pcpc_reply_pending(item), 1);
  EXPECT_EQ(pcpc_renew_ok(item), 1);
  pcpc_item_success(item, 600, 0);
  EXPECT_EQ(pcpc_reply_pending(item), 0);
  EXPECT_EQ(pcpc_item_is_active(item), 1);
  EXPECT_EQ(pcpc_renew_ok(item), 0);
  EXPECT_EQ(pcpc_item_get_time_left(item, &left), 0);
  EXPECT_EQ(left, item->endtime - h.now());
  h.advance_s(9);
  EXPECT_EQ(pcpc_renew_ok(item), 0);
  h.advance_s(1);
  EXPECT_EQ(pcpc_renew_ok(item), 1);
  pcpc_item_execute(item, 1, 0, 0);
  EXPECT_EQ(pcpc_item_is_active(item), 1);
  EXPECT_EQ(pcpc_reply_pending(item), 1);
  EXPECT_EQ(pcpc_item_get_time_left(item, &left), 0);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  EXPECT_EQ(pcpc_reply_pending(item), 1);
  EXPECT_EQ(pcpc_item_is_active(item), 0);
  EXPECT_EQ(pcpc_item_get_time_left(item, &left), -1);
}

TEST_F(Edge, TimeLeftNeverNegative) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 600, 0);
  item->endtime = h.now() - 5;
  uint32_t left = 77;
  EXPECT_EQ(pcpc_item_get_time_left(item, &left), 0);
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace lifetest

namespace lifetest {
namespace {

// An error answer's lifetime holds the retries back: nothing is sent
// again before it is over (capped at 30 minutes), then the retry goes at
// once and the errorcheck runtime starts its schedule again from it.
// Without a lifetime the errorcheck runtime retries after about 4 s.
struct HoldCase {
  uint32_t lifetime;
  uint32_t quiet_s;  // no request before this
};
class ErrorLifetime : public ::testing::TestWithParam<HoldCase> {};

TEST_P(ErrorLifetime, RetryNoEarlierThanTheErrorsLifetime) {
  const HoldCase &c = GetParam();
  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
  pcpitem *item = h.map(ctx, 6, 8080, 0);
  pcpc_item_activate(item);
  const uint64_t t0 = zvrt_clock_now_ms();
  pcpc_item_error_answer(item, 2, c.lifetime);  // NOT_AUTHORIZED: short-term
  ASSERT_EQ(state_of(item), "errorcheck");
  const size_t before = h.requests_of(item).size();
  // A retry walk without news from the server (a reopened socket) does
  // not retry it either.
  if (c.quiet_s > 2) {
    pcpc_item_errorcheck_retry(item, nullptr);
    h.advance_ms(uint64_t{c.quiet_s} * 1000 - 1);
    pcpc_item_errorcheck_retry(item, nullptr);
    EXPECT_EQ(h.requests_of(item).size(), before) << "retried before the error's lifetime";
  }
  h.advance_ms(t0 + uint64_t{c.quiet_s} * 1000 + 6000 - zvrt_clock_now_ms());
  auto sent = h.requests_of(item);
  ASSERT_GT(sent.size(), before) << "never retried";
  EXPECT_GE(sent[before].at_ms, t0 + uint64_t{c.quiet_s} * 1000);
  if (c.quiet_s > 2) {
    EXPECT_EQ(sent[before].at_ms, t0 + uint64_t{c.quiet_s} * 1000);
  }
  // Refused again with the same code and no lifetime: the errorcheck
  // runtime's schedule goes on (its intervals grew meanwhile).
  pcpc_item_error_answer(item, 2, 0);
  size_t n = h.requests_of(item).size();
  h.advance_s(2 * PCPC_ERROR_HOLD_MAX_S + 600);
  EXPECT_GT(h.requests_of(item).size(), n);
  pcpc_item_delete(item);
  h.end_everything();
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, ErrorLifetime,
                         ::testing::Values(HoldCase{0, 2}, HoldCase{10, 10}, HoldCase{30, 30},
                                           HoldCase{100000, PCPC_ERROR_HOLD_MAX_S}),
                         [](const ::testing::TestParamInfo<HoldCase> &p) {
                           return "lifetime" + std::to_string(p.param.lifetime);
                         });

// The retry at the end of an error's lifetime is one request: no point of
// the errorcheck schedule sends it again right behind it while the server
// works on it (a refused port costs some servers a scan of every port).
// The schedule's points from the error lie about 8-16, 22-34 and 52-68 s
// on, wherever the spread puts them: for one of the lifetimes from 20 to
// 70 s a point lies less than 2 s after the lifetime's end.
TEST(ErrorLifetimeRetry, NoSecondRequestRightBehindTheRetry) {
  for (uint32_t lifetime = 20; lifetime <= 70; ++lifetime) {
    SCOPED_TRACE("lifetime " + std::to_string(lifetime));
    Harness h;
    pcpc_ctx *ctx = h.make_ctx();
    pcpitem *item = h.map(ctx, 6, 8080, 0);
    pcpc_item_activate(item);
    const uint64_t t0 = zvrt_clock_now_ms();
    pcpc_item_error_answer(item, 8, lifetime);  // NO_RESOURCES
    const size_t before = h.requests_of(item).size();
    h.advance_ms(uint64_t{lifetime} * 1000 + 1999);
    auto sent = h.requests_of(item);
    ASSERT_EQ(sent.size(), before + 1) << "the retry was sent again less than 2 s after it";
    EXPECT_EQ(sent[before].at_ms, t0 + uint64_t{lifetime} * 1000);
    // Unanswered, it is still retried.
    h.advance_s(30);
    EXPECT_GT(h.requests_of(item).size(), before + 1);
    pcpc_item_delete(item);
    h.end_everything();
  }
}

// News from the server (an ANNOUNCE, a restart) ends the hold: the
// reaction to it retries at once.
TEST(ErrorLifetimeNews, ServerNewsEndsTheHold) {
  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
  pcpitem *item = h.map(ctx, 6, 8080, 0);
  pcpc_item_activate(item);
  pcpc_item_error_answer(item, 8, 1800);
  const size_t before = h.requests_of(item).size();
  h.advance_s(10);
  pcpc_item_errorcheck_retry(item, nullptr);
  ASSERT_EQ(h.requests_of(item).size(), before);
  pcpc_item_error_news(item, nullptr);
  pcpc_item_errorcheck_retry(item, nullptr);
  EXPECT_EQ(h.requests_of(item).size(), before + 1);
  pcpc_item_delete(item);
  h.end_everything();
}

}  // namespace
}  // namespace lifetest
