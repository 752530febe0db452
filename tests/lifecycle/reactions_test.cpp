// Reactions of the items to events of the server and of the context: the
// epoch check, ANNOUNCE, a reopened or failed socket, a new own address,
// a replaced context and UNSUPP_VERSION.
#include <gtest/gtest.h>

#include <cstring>

#include "answers.h"
#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"

namespace lifetest {
namespace {

using Events = std::vector<std::string>;

class Reactions : public ::testing::Test {
 protected:
  void TearDown() override { h.end_everything(); }

  pcpitem *active_item(pcpc_ctx *c, uint16_t port, bool own = false) {
    pcpitem *item = h.map(c, 17, port, 0, 0, own);
    pcpc_item_activate(item);
    pcpc_item_success(item, 600, 0);
    return item;
  }
  pcpitem *errorcheck_item(pcpc_ctx *c, uint16_t port, bool own = false) {
    pcpitem *item = h.map(c, 17, port, 0, 0, own);
    pcpc_item_activate(item);
    pcpc_item_complete(item, PCPRESULT_ERROR, 8);
    ctransmit_runtime_stop(pcpc_item_ec(item));  // only the reaction under test sends
    return item;
  }
  size_t sends_of(const pcpitem *item) const { return h.requests_of(item).size(); }

  // Answers the outstanding request of every item that waits for one.
  void answer_pending(Server &server) {
    for (size_t i = 0; i < h.track_count(); ++i) {
      Track &t = h.track_id(static_cast<int>(i));
      if (!t.item || !pcpc_reply_pending(t.item)) continue;
      std::vector<Request> sent = h.requests_of(t.item);
      if (!sent.empty()) server.reply(sent.back(), 0, 600);
    }
  }

  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
};

TEST_F(Reactions, EpochChangeRefreshesOtherActiveItemsOnceAndRetriesErrorcheck) {
  Server server(h);
  pcpitem *a = h.map(ctx, 17, 1, 0);
  pcpitem *b = h.map(ctx, 17, 2, 0);
  pcpitem *c = h.map(ctx, 17, 3, 0);
  for (pcpitem *i : {a, b, c}) pcpc_item_activate(i);
  answer_pending(server);  // the first epoch seen counts as a restart
  h.advance_s(6);
  answer_pending(server);
  h.advance_s(10);
  pcpitem *d = errorcheck_item(ctx, 4);
  ASSERT_EQ(state_of(a), "active");
  ASSERT_EQ(state_of(c), "active");
  h.requests.clear();

  server.restart();
  h.advance_s(5);
  a->start_time = h.now() - 10;
  pcpc_item_renew(a, 0);
  // a's answer reveals the restart. Its epoch lies before that of the
  // answer a took last, so a takes only the answer to its retransmission.
  server.reply(h.requests.back(), 0, 600);
  EXPECT_EQ(b->refresh_pending, 1u);
  EXPECT_EQ(c->refresh_pending, 1u);
  EXPECT_EQ(a->refresh_pending, 0u);
  EXPECT_EQ(state_of(a), "renewing");
  EXPECT_EQ(ctx->epoch_item, nullptr);
  EXPECT_EQ(sends_of(b), 0u);  // not before the delay
  EXPECT_EQ(sends_of(d), 0u);
  uint32_t d_start = d->start_time;
  // Up to the moment the delayed refresh ran (at most 5 s).
  for (int step = 0; step < 60 && ctx->refresh_due; ++step) h.advance_ms(100);
  EXPECT_EQ(ctx->refresh_due, 0);
  EXPECT_LE(sends_of(a), 2u);  // its own renewal, perhaps retransmitted once
  EXPECT_EQ(sends_of(b), 1u);
  EXPECT_EQ(sends_of(c), 1u);
  EXPECT_EQ(sends_of(d), 1u);
  EXPECT_EQ(state_of(b), "renewing");
  EXPECT_EQ(b->refresh_pending, 0u);
  EXPECT_GT(d->start_time, d_start);
  EXPECT_EQ(ctx->epoch_item, nullptr);
  // a's retransmission, three seconds after its renewal, is answered with
  // an epoch that moved on.
  while (sends_of(a) < 2) h.advance_ms(100);
  answer_pending(server);
  EXPECT_EQ(state_of(a), "active");
  EXPECT_EQ(state_of(b), "active");
  EXPECT_EQ(state_of(d), "active");
}

TEST_F(Reactions, EpochMarkAndRefreshSkipTheGivenItem) {
  pcpitem *a = active_item(ctx, 1);
  pcpitem *b = active_item(ctx, 2);
  pcpitem *e = errorcheck_item(ctx, 3);
  pcpc_walk_items(ctx, pcpc_item_epoch_mark, a);
  EXPECT_EQ(a->refresh_pending, 0u);
  EXPECT_EQ(b->refresh_pending, 1u);
  EXPECT_EQ(e->refresh_pending, 0u);
  h.requests.clear();
  pcpc_walk_items(ctx, pcpc_item_epoch_refresh, a);
  pcpc_walk_items(ctx, pcpc_item_epoch_refresh, a);  // once only
  EXPECT_EQ(sends_of(b), 1u);
  EXPECT_EQ(sends_of(a), 0u);
  EXPECT_EQ(sends_of(e), 0u);
  pcpc_walk_items(ctx, pcpc_item_errorcheck_retry, e);
  EXPECT_EQ(sends_of(e), 0u);
  // A success clears the flag of an item that was marked meanwhile.
  pcpc_walk_items(ctx, pcpc_item_epoch_mark, nullptr);
  pcpc_item_success(a, 600, 0);
  EXPECT_EQ(a->refresh_pending, 0u);
}

TEST_F(Reactions, AnnounceRetriesErrorcheckAndIgnoredProxyErrors) {
  Server server(h);
  pcpitem *a = h.map(ctx, 17, 1, 0);
  pcpc_item_activate(a);
  answer_pending(server);
  h.advance_s(6);
  answer_pending(server);
  pcpitem *ignored = active_item(ctx, 2);
  ignored->proxy_error_ignored = 1;
  pcpitem *ignored_waiting = active_item(ctx, 3);
  ignored_waiting->proxy_error_ignored = 1;
  pcpc_item_execute(ignored_waiting, 1, 0, 0);  // a request outstanding
  pcpitem *leaving = active_item(ctx, 4);
  leaving->proxy_error_ignored = 1;
  pcpc_item_delete(leaving);
  pcpitem *e = errorcheck_item(ctx, 5);
  h.advance_s(2);
  h.requests.clear();
  Server::deliver(ctx, server.announce());
  EXPECT_TRUE(h.requests.empty());
  h.advance_ms(5000);  // the delay, and maybe a retransmission after it
  EXPECT_GE(sends_of(e), 1u);
  EXPECT_GE(sends_of(ignored), 1u);
  EXPECT_EQ(state_of(ignored), "renewing");
  EXPECT_EQ(sends_of(a), 0u);
  // Retransmissions aside, the deactivating item is not turned back into
  // a request for the mapping its owner gave up.
  EXPECT_EQ(state_of(leaving), "deactivating");
  for (const Request &r : h.requests_of(leaving)) EXPECT_EQ(r.lifetime, 0u);
  for (const Request &r : h.requests_of(ignored_waiting)) EXPECT_GT(r.lifetime, 0u);
}

TEST_F(Reactions, AnnounceRetryLooksAtNoSkip) {
  pcpitem *a = active_item(ctx, 1);
  a->proxy_error_ignored = 1;
  h.requests.clear();
  pcpc_item_announce_retry(a, a);
  EXPECT_EQ(sends_of(a), 1u);
}

TEST_F(Reactions, ReopenRetriesErrorcheckAtOnce) {
  pcpitem *e = errorcheck_item(ctx, 1);
  pcpitem *a = active_item(ctx, 2);
  h.advance_s(30);
  h.requests.clear();
  pcpc_walk_items(ctx, pcpc_item_errorcheck_retry, nullptr);
  EXPECT_EQ(sends_of(e), 1u);
  EXPECT_EQ(sends_of(a), 0u);
  EXPECT_EQ(e->start_time, h.now());
  EXPECT_EQ(state_of(e), "errorcheck");
}

TEST_F(Reactions, SocketFailureReachesEveryItem) {
  pcpitem *allocated = h.map(ctx, 17, 1, 0);
  pcpitem *activating = h.map(ctx, 17, 2, 0);
  pcpc_item_activate(activating);
  pcpitem *active = active_item(ctx, 3);
  pcpitem *leaving = active_item(ctx, 4);
  pcpc_item_delete(leaving);
  pcpc_walk_items(ctx, pcpc_item_network_error_steps, nullptr);
  EXPECT_EQ(state_of(allocated), "allocated");
  EXPECT_EQ(state_of(activating), "errorcheck");
  EXPECT_EQ(state_of(active), "errorcheck");
  EXPECT_EQ(h.track_id(3).deleted_result, PCPRESULT_OK);
  EXPECT_EQ(activating->result_code, 7);
}

TEST_F(Reactions, NewOwnAddress) {
  pcpitem *allocated = h.map(ctx, 17, 1, 0, 0, true);
  pcpitem *active = active_item(ctx, 2, true);
  pcpitem *other = active_item(ctx, 3, false);
  pcpitem *leaving = active_item(ctx, 4, true);
  pcpc_item_delete(leaving);
  pcpitem *e = errorcheck_item(ctx, 5, true);
  ASSERT_EQ(active->iaddr_is_local, 1u);
  pcpaddr before = other->iaddr;
  inaddr fresh{};
  fresh.family = 2;
  fresh.a.ip4 = 0x0a000063;  // 10.0.0.99
  inaddr2pcpaddr(2, &fresh, &ctx->local_addr);
  h.requests.clear();
  h.clear_events();
  pcpc_walk_items(ctx, pcpc_item_update_internal_address, nullptr);
  for (pcpitem *i : {allocated, active, e}) EXPECT_EQ(std::memcmp(&i->iaddr, &ctx->local_addr, 16), 0);
  EXPECT_EQ(std::memcmp(&other->iaddr, &before, 16), 0);
  EXPECT_EQ(sends_of(allocated), 0u);
  EXPECT_EQ(sends_of(active), 1u);
  EXPECT_EQ(state_of(active), "renewing");
  EXPECT_EQ(sends_of(other), 0u);
  EXPECT_EQ(sends_of(e), 1u);
  // The request goes out from the new address (bytes 44 to 59 of a MAP
  // request hold the internal address only with THIRD_PARTY; the client
  // address is at 8 to 23).
  EXPECT_EQ(std::memcmp(h.requests_of(active)[0].bytes.data() + 8, &ctx->local_addr, 16), 0);
  EXPECT_EQ(h.take_events(h.track(leaving).id), (Events{"pub deleting", "del 0"}));
  EXPECT_EQ(h.track_id(3).deleted_result, PCPRESULT_OK);
}

TEST_F(Reactions, ReplacedContext) {
  pcpitem *own = active_item(ctx, 1, true);
  pcpitem *other = active_item(ctx, 2, false);
  pcpitem *leaving = active_item(ctx, 3, true);
  pcpc_item_delete(leaving);
  pcpitem *fresh = h.map(ctx, 17, 4, 0, 0, true);
  pcpc_ctx *next = h.make_ctx();
  inaddr addr{};
  addr.family = 2;
  addr.a.ip4 = 0x0a000063;
  inaddr2pcpaddr(2, &addr, &next->local_addr);
  next->proxy = 1;
  ctx->epoch_item = other;

  pcpitem *list = pcpc_ctx_take_items(ctx);
  EXPECT_EQ(ctx->transport->items, nullptr);
  EXPECT_EQ(ctx->epoch_item, nullptr);
  size_t n = 0;
  for (pcpitem *i = list; i; i = i->next, ++n) EXPECT_EQ(i->ctx, nullptr);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(list, own);

  h.requests.clear();
  pcpc_ctx_adopt_items(next, list);
  EXPECT_EQ(next->transport->items, own);
  EXPECT_EQ(other->ctx, next);
  EXPECT_EQ(other->proxy, 1u);
  // The item with the context's address goes out at once through the new
  // context; the other keeps its state until its next request.
  ASSERT_EQ(sends_of(own), 1u);
  EXPECT_EQ(h.requests_of(own)[0].ctx, next);
  EXPECT_EQ(sends_of(other), 0u);
  EXPECT_EQ(state_of(other), "active");
  EXPECT_EQ(sends_of(fresh), 0u);
  EXPECT_EQ(h.track(leaving).deleted_result, PCPRESULT_OK);
  EXPECT_EQ(next->transport->items_tail, fresh);
  pcpc_item_renew(other, 0);
  EXPECT_EQ(h.requests_of(other).back().ctx, next);
}

TEST_F(Reactions, TakeItemsLeavesOtherContextsOfTheTransport) {
  pcpc_ctx *v6 = h.make_ctx(10);
  v6->transport = ctx->transport;  // one transport for both, as netlink has
  pcpitem *a = h.map(ctx, 17, 1, 0);
  pcpitem *b = h.map(v6, 17, 2, 0);
  pcpitem *c = h.map(ctx, 17, 3, 0);
  pcpitem *d = h.map(v6, 17, 4, 0);
  pcpitem *list = pcpc_ctx_take_items(ctx);
  EXPECT_EQ(list, a);
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(ctx->transport->items, b);
  EXPECT_EQ(b->next, d);
  EXPECT_EQ(ctx->transport->items_tail, d);
  pcpc_ctx_adopt_items(ctx, list);
  EXPECT_EQ(d->next, a);
  EXPECT_EQ(ctx->transport->items_tail, c);
  EXPECT_EQ(pcpc_ctx_take_items(h.make_ctx()), nullptr);
}

TEST_F(Reactions, AdoptVisitsOnlyTheAdoptedItems) {
  pcpitem *a = active_item(ctx, 1, true);
  pcpitem *b = active_item(ctx, 2, true);
  pcpc_item_delete(a);
  pcpc_ctx *next = h.make_ctx();
  pcpitem *old = h.map(next, 17, 9, 0, 0, true);
  pcpitem *added = nullptr;
  // The callback of the disposed item allocates a new item into the new
  // context: it is not visited.
  h.track(a).on_deleted = [&](pcpitem *, pcpresult) {
    added = h.map(next, 17, 10, 0, 0, true);
    pcpc_item_activate(added);
  };
  pcpitem *list = pcpc_ctx_take_items(ctx);
  h.requests.clear();
  pcpc_ctx_adopt_items(next, list);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(sends_of(added), 1u);  // its own activation only
  EXPECT_EQ(sends_of(b), 1u);
  EXPECT_EQ(sends_of(old), 0u);
}

TEST_F(Reactions, DropEndsEveryItemWithResourceProblem) {
  active_item(ctx, 1);
  h.map(ctx, 17, 2, 0);
  errorcheck_item(ctx, 3);
  pcpitem *list = pcpc_ctx_take_items(ctx);
  h.clear_events();
  pcpc_items_drop(list);
  for (int id = 0; id < 3; ++id) {
    EXPECT_EQ(h.take_events(id), (Events{"puberr", "pub deleting", "del 5"}));
  }
  h.advance_s(3600);
  EXPECT_TRUE(h.take_all_events().empty()) << "a timer of a dropped item fired";
}

TEST_F(Reactions, UnsuppVersionEndsOnlyWaitingItems) {
  Server server(h);
  pcpitem *active = active_item(ctx, 1);
  pcpitem *activating = h.map(ctx, 17, 2, 0);
  pcpc_item_activate(activating);
  pcpitem *renewing = active_item(ctx, 3);
  pcpc_item_execute(renewing, 1, 0, 0);
  pcpitem *leaving = active_item(ctx, 4);
  pcpc_item_delete(leaving);
  pcpitem *allocated = h.map(ctx, 17, 5, 0);
  // An answer with result code 1, of another version.
  std::vector<uint8_t> msg = server.answer(h.requests_of(activating).back(), 1, 0);
  msg[0] = 1;
  int code_seen = -1;
  h.track(activating).on_deleted = [&](pcpitem *i, pcpresult) { code_seen = i->result_code; };
  Server::deliver(ctx, msg);
  EXPECT_EQ(h.track(activating).deleted_result, PCPRESULT_ERROR);
  EXPECT_EQ(code_seen, 1);
  EXPECT_EQ(h.track_id(2).deleted_result, PCPRESULT_ERROR);
  EXPECT_EQ(h.track_id(3).deleted_result, PCPRESULT_ERROR);
  EXPECT_EQ(state_of(active), "active");
  EXPECT_EQ(state_of(allocated), "allocated");
}

TEST_F(Reactions, ShutdownEndsEveryItem) {
  active_item(ctx, 1);
  pcpitem *e = errorcheck_item(ctx, 2);
  pcpc_item_delete(e);  // already deleting: out of the list, ends by its timer
  h.map(ctx, 17, 3, 0);
  pcpc_walk_items(ctx, pcpc_item_shutdown, nullptr);
  EXPECT_EQ(h.track_id(0).deleted_result, PCPRESULT_SHUTDOWN);
  EXPECT_EQ(h.track_id(2).deleted_result, PCPRESULT_SHUTDOWN);
  h.next_turn();
  EXPECT_EQ(h.track_id(1).deleted_result, PCPRESULT_OK);
}

}  // namespace
}  // namespace lifetest
