// The send window of a socket transport: requests beyond it wait in
// order, leave as places become free (answers, given-up requests, removed
// items), start their retransmission runtime only when they leave, and
// keep the RFC 6887 schedule from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "answers.h"
#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"

namespace lifetest {
namespace {

class Window : public ::testing::Test {
 public:
  void SetUp() override { ctx->transport->window = 2; }
  void TearDown() override { h.end_everything(); }

  std::vector<pcpitem *> activate(size_t n) {
    std::vector<pcpitem *> items;
    for (size_t i = 0; i < n; ++i) {
      pcpitem *item = h.map(ctx, 17, uint16_t(5000 + i), 0);
      pcpc_item_activate(item);
      items.push_back(item);
    }
    return items;
  }
  // The items the captured requests were for, in order.
  std::vector<uint16_t> sent_ports() const {
    std::vector<uint16_t> out;
    for (const Request &r : h.requests) out.push_back(uint16_t(r.bytes[40] << 8 | r.bytes[41]));
    return out;
  }
  Request request_of(const pcpitem *item) const { return h.requests_of(item).back(); }

  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
  Server server{h};
};

TEST_F(Window, RequestsBeyondTheWindowWaitAndLeaveInOrderAsAnswersCome) {
  std::vector<pcpitem *> items = activate(4);
  EXPECT_EQ(sent_ports(), (std::vector<uint16_t>{5000, 5001}));
  EXPECT_EQ(ctx->transport->in_flight, 2u);
  // Waiting items report activating but have no runtime yet.
  EXPECT_EQ(state_of(items[2]), "activating");
  EXPECT_FALSE(ctransmit_runtime_is_running(&items[2]->rt));
  server.reply(request_of(items[1]), 0, 600);
  EXPECT_EQ(sent_ports(), (std::vector<uint16_t>{5000, 5001, 5002}));
  ASSERT_EQ(h.requests_of(items[2]).size(), 1u);
  EXPECT_TRUE(ctransmit_runtime_is_running(&items[2]->rt));
  server.reply(request_of(items[0]), 0, 600);
  server.reply(request_of(items[2]), 0, 600);
  ASSERT_EQ(sent_ports(), (std::vector<uint16_t>{5000, 5001, 5002, 5003}));
  server.reply(request_of(items[3]), 0, 600);
  for (pcpitem *item : items) EXPECT_EQ(state_of(item), "active");
  EXPECT_EQ(ctx->transport->in_flight, 0u);
  EXPECT_EQ(ctx->transport->sendq_head, nullptr);
}

// The first retransmission of a request that waited comes 3 s (RAND
// -0.1..+0.1) after it left, not after it was asked for; retransmissions
// take no further place.
TEST_F(Window, RetransmissionRuntimeStartsWhenTheRequestLeaves) {
  std::vector<pcpitem *> items = activate(3);
  h.advance_s(2);
  server.reply(request_of(items[0]), 0, 600);
  ASSERT_EQ(h.requests_of(items[2]).size(), 1u);
  const uint64_t left = h.requests_of(items[2])[0].at_ms;
  h.advance_ms(2690);
  EXPECT_EQ(h.requests_of(items[2]).size(), 1u) << "retransmitted before 2.7 s";
  h.advance_ms(620);
  ASSERT_EQ(h.requests_of(items[2]).size(), 2u);
  const uint64_t gap = h.requests_of(items[2])[1].at_ms - left;
  EXPECT_GE(gap, 2700u);
  EXPECT_LE(gap, 3300u);
  EXPECT_EQ(ctx->transport->in_flight, 2u);
}

// Every way a request ends frees its place: an error answer, the item's
// deletion (the removal is a request of its own), a network failure, an
// item that leaves its list.
TEST_F(Window, EveryEndOfARequestFreesItsPlace) {
  struct Case {
    const char *name;
    void (*end)(Window &, pcpitem *);
  };
  const Case cases[] = {
      {"error answer", [](Window &w, pcpitem *item) { w.server.reply(w.request_of(item), 2, 0); }},
      {"network failure", [](Window &, pcpitem *item) { pcpc_item_network_failed(item); }},
      {"disposal", [](Window &, pcpitem *item) { pcpc_item_dispose(item, PCPRESULT_RESOURCE_PROBLEM); }},
  };
  uint16_t port = 6000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    h.requests.clear();
    std::vector<pcpitem *> items;
    for (int i = 0; i < 3; ++i) {
      pcpitem *item = h.map(ctx, 6, port++, 0);
      pcpc_item_activate(item);
      items.push_back(item);
    }
    ASSERT_EQ(h.requests.size(), 2u);
    c.end(*this, items[0]);
    ASSERT_EQ(h.requests_of(items[2]).size(), 1u) << "the waiting request did not leave";
    EXPECT_EQ(ctx->transport->in_flight, 2u);
    server.reply(request_of(items[1]), 0, 600);
    server.reply(request_of(items[2]), 0, 600);
    EXPECT_EQ(ctx->transport->in_flight, 0u);
  }
}

// A waiting item that is deleted or ends never sends its activation; a
// deletion of a waiting item waits in its place and asks for lifetime 0.
TEST_F(Window, WaitingItemsThatEndSendNothingOrOnlyTheirRemoval) {
  std::vector<pcpitem *> items = activate(4);
  pcpc_item_dispose(items[2], PCPRESULT_RESOURCE_PROBLEM);
  pcpc_item_delete(items[3]);
  EXPECT_EQ(state_of(items[3]), "deactivating");
  server.reply(request_of(items[0]), 0, 600);
  ASSERT_EQ(h.requests.size(), 3u);
  EXPECT_EQ(sent_ports().back(), 5003);
  EXPECT_EQ(h.requests.back().lifetime, 0u) << "the waiting activation was sent instead of the removal";
  EXPECT_EQ(ctx->transport->sendq_head, nullptr);
}

// Items that move to another context leave at once with their runtime, so
// none is stranded in a queue of the old transport.
TEST_F(Window, WaitingRequestsLeaveWhenTheItemsMove) {
  std::vector<pcpitem *> items = activate(3);
  pcpitem *list = pcpc_ctx_take_items(ctx);
  EXPECT_EQ(h.requests.size(), 3u);
  for (pcpitem *item : items) EXPECT_TRUE(ctransmit_runtime_is_running(&item->rt));
  EXPECT_EQ(ctx->transport->in_flight, 0u);
  pcpc_ctx_adopt_items(ctx, list);
}

}  // namespace
}  // namespace lifetest
