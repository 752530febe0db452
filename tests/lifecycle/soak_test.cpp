// A few hundred items driven on the manual clock through random answers,
// losses, error codes, server restarts, announcements, socket failures,
// new own addresses, deletions (also from inside callbacks) and context
// replacement. Every item must end exactly once, no item may be lost, no
// timer of a released item may fire (ASan), and every allocation and
// timer must be given back.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "answers.h"
#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"
#include "lifecycle/removal.h"

namespace lifetest {
namespace {

class Soak {
 public:
  explicit Soak(uint32_t seed) : rng_(seed), server_(h_) { ctxs_.push_back(h_.make_ctx(2, 900)); }

  void run(int steps) {
    timers_at_start_ = zvrt_timer_count();
    for (int i = 0; i < steps; ++i) {
      step();
      if (i % 50 == 0) check_not_lost();
      if (::testing::Test::HasFailure()) return;
    }
    check_not_lost();
    std::map<int, int> by_result;
    for (size_t i = 0; i < h_.track_count(); ++i) by_result[h_.track_id(static_cast<int>(i)).deleted_result]++;
    h_.end_everything();
    // The run went through every kind of end.
    for (int r : {0, 1, 2, 4, 5, 6}) EXPECT_GT(by_result[r], 0) << "no item ended with " << r;
    EXPECT_EQ(zvrt_timer_count(), timers_at_start_) << "timers not given back";
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < static_cast<uint32_t>(percent); }
  pcpc_ctx *ctx() { return ctxs_.back(); }

  std::vector<pcpitem *> live() {
    std::vector<pcpitem *> out;
    for (size_t i = 0; i < h_.track_count(); ++i) {
      Track &t = h_.track_id(static_cast<int>(i));
      if (t.item && t.item->state != PCPC_STATE_DELETING) out.push_back(t.item);
    }
    return out;
  }
  pcpitem *any_live() {
    std::vector<pcpitem *> items = live();
    return items.empty() ? nullptr : items[pick(static_cast<uint32_t>(items.size()))];
  }

  void allocate() {
    bool own = chance(30);
    uint16_t port = static_cast<uint16_t>(1000 + h_.track_count());
    uint32_t wanted = chance(50) ? 0 : 30 + pick(2000);
    pcpitem *item = chance(15) ? h_.peer(ctx(), 6, port, 443, wanted)
                               : h_.map(ctx(), chance(50) ? 6 : 17, port, wanted,
                                        chance(20) ? PCPC_CFG_PREFER_FAILURE : 0, own, chance(70));
    ASSERT_NE(item, nullptr);
    Track &t = h_.track(item);
    // Callers act from inside their callbacks.
    t.on_status = [this](pcpitem *i, pcpresult) {
      if (chance(8))
        pcpc_item_delete(i);
      else if (chance(3))
        pcpc_item_activate(i);
    };
    t.on_changed = [this](pcpitem *i) {
      if (chance(10)) pcpc_item_delete(i);
    };
    t.on_deleted = [this](pcpitem *i, pcpresult) {
      if (chance(5)) {
        if (pcpitem *other = any_live(); other && other != i) pcpc_item_delete(other);
      }
    };
    if (chance(80)) pcpc_item_activate(item);
  }

  void answer() {
    if (h_.requests.size() <= answered_) return;
    // Some recent request, maybe one already answered (duplicates happen).
    size_t from = h_.requests.size() > 40 ? h_.requests.size() - 40 : 0;
    size_t index = from + pick(static_cast<uint32_t>(h_.requests.size() - from));
    Request req = h_.requests[index];
    answered_ = std::max(answered_, index + 1);
    if (chance(20)) return;  // lost
    uint32_t roll = pick(100);
    uint8_t code = 0;
    uint32_t lifetime = req.lifetime;
    if (roll < 60) {
      lifetime = req.lifetime == 0 ? 0 : (chance(20) ? 1 + pick(3 * req.lifetime) : req.lifetime);
    } else if (roll < 65) {
      lifetime = 0;
    } else if (roll < 85) {
      static const uint8_t kShort[] = {2, 7, 8, 10, 11};
      code = kShort[pick(5)];
    } else if (roll < 98) {
      static const uint8_t kLong[] = {3, 4, 5, 6, 9, 12, 13, 20};
      code = kLong[pick(8)];
    } else {
      code = 1;  // UNSUPP_VERSION
    }
    std::vector<uint8_t> msg = server_.answer(req, code, lifetime, static_cast<uint16_t>(40000 + pick(3)));
    if (chance(10)) msg.resize(msg.size() - 1 - pick(20));  // truncated: dropped
    Server::deliver(req.ctx, msg);
  }

  void replace_context() {
    pcpc_ctx *old = ctx();
    pcpc_ctx *next = h_.make_ctx(2, 900);
    next->proxy = chance(30) ? 1 : 0;
    inaddr addr{};
    addr.family = 2;
    addr.a.ip4 = 0x0a000100u + static_cast<uint32_t>(ctxs_.size());
    inaddr2pcpaddr(2, &addr, &next->local_addr);
    pcpitem *list = pcpc_ctx_take_items(old);
    ctimer_free_internal(&old->epoch_timer, 2);
    ctxs_.push_back(next);
    if (chance(80))
      pcpc_ctx_adopt_items(next, list);
    else
      pcpc_items_drop(list);
  }

  void step() {
    uint32_t roll = pick(1000);
    if (roll < 150) {
      if (live().size() < 300) allocate();
    } else if (roll < 450) {
      answer();
    } else if (roll < 520) {
      if (pcpitem *i = any_live()) pcpc_item_delete(i);
    } else if (roll < 560) {
      if (pcpitem *i = any_live()) pcpc_item_activate(i);
    } else if (roll < 590) {
      if (pcpitem *i = any_live()) pcpc_item_renew(i, chance(50) ? 0 : 60 + pick(600));
    } else if (roll < 600) {
      if (pcpitem *i = any_live()) pcpc_item_network_error(i);
    } else if (roll < 606) {
      server_.restart();
    } else if (roll < 616) {
      Server::deliver(ctx(), server_.announce());
    } else if (roll < 620) {
      pcpc_walk_items(ctx(), pcpc_item_network_error_steps, nullptr);
    } else if (roll < 626) {
      pcpc_walk_items(ctx(), pcpc_item_errorcheck_retry, nullptr);
    } else if (roll < 630) {
      inaddr addr{};
      addr.family = 2;
      addr.a.ip4 = 0x0a000200u + pick(200);
      inaddr2pcpaddr(2, &addr, &ctx()->local_addr);
      pcpc_walk_items(ctx(), pcpc_item_update_internal_address, nullptr);
    } else if (roll < 633) {
      replace_context();
    } else if (roll < 634) {
      if (chance(30)) pcpc_walk_items(ctx(), pcpc_item_shutdown, nullptr);
    } else if (roll < 640) {
      h_.send_result = h_.send_result ? 0 : -1;  // the socket refuses for a while
    } else {
      h_.advance_ms(chance(90) ? pick(2000) : pick(600000));
    }
  }

  // Every living item is in the list of its context, or deleting and out
  // of every list; every listed item is living.
  void check_not_lost() {
    std::set<const pcpitem *> listed;
    for (pcpc_ctx *c : ctxs_) {
      for (pcpitem *p = c->transport->items; p; p = p->next) {
        EXPECT_EQ(p->ctx, c);
        EXPECT_TRUE(listed.insert(p).second) << "item listed twice";
        EXPECT_LT(p->state, static_cast<uint32_t>(PCPC_STATE_DELETING));
      }
    }
    size_t alive = 0;
    for (size_t i = 0; i < h_.track_count(); ++i) {
      Track &t = h_.track_id(static_cast<int>(i));
      EXPECT_LE(t.deleted_calls, 1) << "item #" << t.id << " ended twice";
      if (!t.item) continue;
      ++alive;
      if (t.item->state == PCPC_STATE_DELETING) {
        EXPECT_EQ(t.item->ctx, nullptr);
        EXPECT_EQ(listed.count(t.item), 0u);
      } else {
        EXPECT_EQ(listed.count(t.item), 1u) << "item #" << t.id << " lost in state " << state_of(t.item);
      }
    }
    EXPECT_LE(listed.size(), alive);
  }

  Harness h_;
  std::mt19937 rng_;
  Server server_;
  std::vector<pcpc_ctx *> ctxs_;
  size_t answered_ = 0;
  unsigned long timers_at_start_ = 0;
};

class SoakTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SoakTest, EveryItemEndsOnce) {
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  Soak soak(GetParam());
  soak.run(20000);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SoakTest, ::testing::Values(1u, 2u, 3u, 20261222u));

}  // namespace
}  // namespace lifetest
