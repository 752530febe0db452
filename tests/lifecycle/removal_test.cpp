// Ending items: deletion by state, the deferred deletion, disposal and
// its publications, unlinking, and deletions from inside callbacks and
// walks.
#include <gtest/gtest.h>

#include "answers.h"
#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"

namespace lifetest {
namespace {

using Events = std::vector<std::string>;

class Removal : public ::testing::Test {
 protected:
  void TearDown() override { h.end_everything(); }

  pcpitem *active_item(uint16_t port) {
    pcpitem *item = h.map(ctx, 17, port, 0);
    pcpc_item_activate(item);
    pcpc_item_success(item, 600, 0);
    return item;
  }
  bool in_list(const pcpitem *item) const {
    for (pcpitem *p = ctx->transport->items; p; p = p->next)
      if (p == item) return true;
    return false;
  }

  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
};

TEST_F(Removal, AllocatedItemEndsFromTheNextTurnWithoutPublication) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  Track &t = h.track(item);
  EXPECT_EQ(pcpc_item_delete(item), 0);
  EXPECT_EQ(t.deleted_calls, 0) << "deleted_callback inside pcpc_item_delete";
  EXPECT_FALSE(in_list(item));
  EXPECT_EQ(item->ctx, nullptr);
  EXPECT_EQ(state_of(item), "deleting");
  EXPECT_TRUE(h.requests.empty());
  h.next_turn();
  EXPECT_EQ(h.take_events(t.id), Events{"del 0"});
}

TEST_F(Removal, ErrorcheckItemEndsWithOkAndStaysPublishedAsError) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  Track &t = h.track(item);
  h.requests.clear();
  h.clear_events();
  EXPECT_EQ(pcpc_item_delete(item), 0);
  h.next_turn();
  EXPECT_EQ(h.take_events(t.id), Events{"del 0"});  // the last publication stays "error"
  EXPECT_TRUE(h.requests.empty());
  EXPECT_EQ(t.deleted_result, PCPRESULT_OK);
  // Neither runtime fires for the released item.
  h.advance_s(3600);
  EXPECT_TRUE(h.requests.empty());
}

TEST_F(Removal, ActiveItemSendsDeactivationAndStaysListed) {
  pcpitem *item = active_item(5060);
  h.send_result = -7;
  h.requests.clear();
  EXPECT_EQ(pcpc_item_delete(item), -7);
  h.send_result = 0;
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].lifetime, 0u);
  EXPECT_EQ(state_of(item), "deactivating");
  EXPECT_TRUE(in_list(item));
  EXPECT_FALSE(ctimer_is_running(&item->timer)) << "renewal point still armed";
  Server server(h);
  server.reply(h.requests.back(), 0, 0);
  EXPECT_EQ(h.track(item).deleted_result, PCPRESULT_OK);
}

TEST_F(Removal, UnansweredDeactivationEndsWithNoAnswer) {
  pcpitem *item = active_item(5060);
  pcpc_item_delete(item);
  Track &t = h.track(item);
  pcpc_item_complete(item, PCPRESULT_NO_ANSWER, 7);
  EXPECT_EQ(t.deleted_result, PCPRESULT_NO_ANSWER);
}

// A silent server: the removal is retransmitted until the mapping it
// removes has run out on the server anyway, then the item ends with
// PCPRESULT_NO_ANSWER instead of being held for ever.
TEST_F(Removal, RemovalToASilentServerEndsWhenTheMappingHasRunOut) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 120, 0);  // granted 120 s now
  Track &t = h.track(item);
  h.advance_s(10);
  h.requests.clear();
  pcpc_item_delete(item);
  h.advance_s(100);  // 110 s after the grant: still worth removing
  EXPECT_EQ(t.deleted_calls, 0);
  EXPECT_GT(h.requests.size(), 3u) << "the removal is retransmitted";
  h.advance_s(110);  // the next retransmission (189 s +-10 % after the first request) finds it run out
  EXPECT_EQ(t.deleted_calls, 1);
  EXPECT_EQ(t.deleted_result, PCPRESULT_NO_ANSWER);
  for (const auto &r : h.requests) EXPECT_EQ(r.lifetime, 0u);
}

TEST_F(Removal, RemovalOfANeverConfirmedMappingEndsAfterTheLongestAskedLifetime) {
  pcpitem *item = h.map(ctx, 17, 5061, 0);
  pcpc_item_activate(item);  // no answer ever
  Track &t = h.track(item);
  pcpc_item_delete(item);
  h.advance_s(ctx->max_lifetime - 30);
  EXPECT_EQ(t.deleted_calls, 0);
  h.advance_s(1130);  // the retransmission interval is at most 1024 s +10 %
  EXPECT_EQ(t.deleted_calls, 1);
  EXPECT_EQ(t.deleted_result, PCPRESULT_NO_ANSWER);
}

TEST_F(Removal, DeactivatingItemDeletedTwice) {
  pcpitem *item = active_item(5060);
  pcpc_item_delete(item);
  h.requests.clear();
  h.clear_events();
  EXPECT_EQ(pcpc_item_delete(item), 0);
  EXPECT_EQ(pcpc_item_delete(item), 0);
  EXPECT_TRUE(h.requests.empty());
  EXPECT_TRUE(h.take_all_events().empty());
  EXPECT_EQ(state_of(item), "deactivating");
}

TEST_F(Removal, ErrorDisposalPublishesTwice) {
  pcpitem *bad = h.map(ctx, 17, 5060, 0);
  pcpitem *good = h.map(ctx, 17, 5061, 0);
  h.clear_events();
  pcpc_item_dispose(bad, PCPRESULT_ERROR);
  pcpc_item_dispose(good, PCPRESULT_OK);
  EXPECT_EQ(h.take_events(h.track_id(0).id), (Events{"puberr", "pub deleting", "del 4"}));
  EXPECT_EQ(h.take_events(h.track_id(1).id), (Events{"pub deleting", "del 0"}));
}

TEST_F(Removal, ErrorRecordCarriesTheOutcome) {
  pcpitem *item = active_item(5060);
  uint32_t result_at_error = 99;
  h.track(item).on_deleted = [&](pcpitem *i, pcpresult) { result_at_error = i->result; };
  pcpc_item_dispose(item, PCPRESULT_SHUTDOWN);
  EXPECT_EQ(result_at_error, static_cast<uint32_t>(PCPRESULT_SHUTDOWN));
}

TEST_F(Removal, DisposingTwiceEndsOnce) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  Track &t = h.track(item);
  t.on_deleted = [](pcpitem *i, pcpresult) {
    pcpc_item_dispose(i, PCPRESULT_ERROR);  // already deleting: nothing
    pcpc_item_delete(i);                    // refused
    EXPECT_EQ(pcpc_item_activate(i), -1);
    pcpc_item_network_error(i);
  };
  pcpc_item_dispose(item, PCPRESULT_OK);
  EXPECT_EQ(t.deleted_calls, 1);
  EXPECT_TRUE(h.log.contains(": called in deleted callback"));
}

TEST_F(Removal, DeleteInsideDeferredDeletion) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  Track &t = h.track(item);
  t.on_deleted = [](pcpitem *i, pcpresult) { pcpc_item_delete(i); };
  pcpc_item_delete(item);
  pcpc_item_delete(item);  // pending: refused as well
  h.next_turn();
  EXPECT_EQ(t.deleted_calls, 1);
}

TEST_F(Removal, EpochItemCleared) {
  pcpitem *item = active_item(5060);
  pcpitem *other = active_item(5061);
  ctx->epoch_item = item;
  pcpc_item_dispose(item, PCPRESULT_OK);
  EXPECT_EQ(ctx->epoch_item, nullptr);
  ctx->epoch_item = other;
  pcpc_item_complete(other, PCPRESULT_ERROR, 8);
  pcpc_item_delete(other);
  EXPECT_EQ(ctx->epoch_item, nullptr);
}

TEST_F(Removal, RemoveKeepsListAndTailConsistent) {
  pcpitem *a = h.map(ctx, 17, 1, 0);
  pcpitem *b = h.map(ctx, 17, 2, 0);
  pcpitem *c = h.map(ctx, 17, 3, 0);
  pcpc_item_dispose(c, PCPRESULT_OK);  // the tail
  EXPECT_EQ(ctx->transport->items_tail, b);
  pcpc_item_dispose(a, PCPRESULT_OK);  // the head
  EXPECT_EQ(ctx->transport->items, b);
  pcpitem *d = h.map(ctx, 17, 4, 0);
  EXPECT_EQ(b->next, d);
  EXPECT_EQ(ctx->transport->items_tail, d);
}

TEST_F(Removal, ItemNotInItsListIsStillReleased) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_list_remove(ctx->transport, item);
  h.check_unlinked = false;
  pcpc_item_dispose(item, PCPRESULT_OK);
  EXPECT_TRUE(h.log.contains("_pcpc_item_remove: "));
  EXPECT_TRUE(h.log.contains(": not in list"));
  EXPECT_EQ(h.track_id(0).deleted_calls, 1);
}

TEST_F(Removal, LostWhenTheZeroSecondTimerCannotBeMade) {
  pcpitem *item = h.map(ctx, 17, 5060, 0);  // never had a timer
  zvrt_alloc_fail_all(1);
  EXPECT_EQ(pcpc_item_delete(item), 0);
  zvrt_alloc_fail_all(0);
  EXPECT_TRUE(h.log.contains(": will be lost"));
  EXPECT_EQ(state_of(item), "deleting");
  EXPECT_FALSE(in_list(item));
  h.next_turn();
  Track &t = h.track(item);
  EXPECT_EQ(t.deleted_calls, 0);
  // Give the record back by hand so that the balance check holds.
  t.deleted_calls = 1;
  t.item = nullptr;
  pcpc_item_release(item);
}

TEST_F(Removal, ItemThatHadATimerIsNeverLost) {
  // Deleting reuses the item's timer: no allocation is needed.
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  pcpc_item_activate(item);
  pcpc_item_success(item, 600, 0);
  pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  zvrt_alloc_fail_all(1);
  pcpc_item_delete(item);
  zvrt_alloc_fail_all(0);
  EXPECT_FALSE(h.log.contains(": will be lost"));
  h.next_turn();
  EXPECT_EQ(h.track(item).deleted_calls, 1);
}

TEST_F(Removal, ProxyAllocatedItemSendsDeactivation) {
  ctx->proxy = 1;
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  EXPECT_EQ(pcpc_item_delete(item), 0);
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].lifetime, 0u);
  EXPECT_EQ(state_of(item), "deactivating");
  EXPECT_TRUE(ctimer_is_running(&item->timer));
}

TEST_F(Removal, WalkerDeletingEveryItem) {
  for (uint16_t p = 1; p <= 6; ++p) {
    pcpitem *item = h.map(ctx, 17, p, 0);
    if (p % 2) {
      pcpc_item_activate(item);
      pcpc_item_success(item, 600, 0);
    }
  }
  int visited = 0;
  auto walker = [](pcpitem *item, void *arg) {
    ++*static_cast<int *>(arg);
    pcpc_item_delete(item);
    return 0;
  };
  EXPECT_EQ(pcpc_walk_items(ctx, walker, &visited), 0);
  EXPECT_EQ(visited, 6);
  // Deactivating items are visited again and left alone.
  visited = 0;
  pcpc_walk_items(ctx, walker, &visited);
  EXPECT_EQ(visited, 3);
  h.next_turn();
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(h.track_id(static_cast<int>(i)).deleted_calls, i % 2 ? 1 : 0);
}

TEST_F(Removal, WalkerDisposingEveryItem) {
  for (uint16_t p = 1; p <= 5; ++p) active_item(p);
  auto walker = [](pcpitem *item, void *) {
    pcpc_item_dispose(item, PCPRESULT_SHUTDOWN);
    return 0;
  };
  pcpc_walk_items(ctx, walker, nullptr);
  EXPECT_EQ(ctx->transport->items, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.track_id(i).deleted_result, PCPRESULT_SHUTDOWN);
}

TEST_F(Removal, DeletedCallbackEndingTheNextItemOfAWalk) {
  pcpitem *a = active_item(1);
  pcpitem *b = h.map(ctx, 17, 2, 0);
  pcpc_item_activate(b);
  pcpc_item_complete(b, PCPRESULT_ERROR, 8);  // errorcheck: deleted at once
  pcpitem *c = active_item(3);
  h.track(a).on_deleted = [b](pcpitem *, pcpresult) { pcpc_item_delete(b); };
  int visited = 0;
  auto walker = [](pcpitem *item, void *arg) {
    ++*static_cast<int *>(arg);
    pcpc_item_dispose(item, PCPRESULT_SHUTDOWN);
    return 0;
  };
  pcpc_walk_items(ctx, walker, &visited);
  EXPECT_EQ(visited, 2);  // b left the list before the walk reached it
  EXPECT_EQ(h.track(c).item, nullptr);
  h.next_turn();
  EXPECT_EQ(h.track_id(1).deleted_result, PCPRESULT_OK);
}

}  // namespace
}  // namespace lifetest
