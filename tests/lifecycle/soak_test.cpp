// A few hundred items driven on the manual clock through random answers,
// losses, error codes, server restarts, announcements, socket failures,
// new own addresses, deletions (also from inside callbacks) and context
// replacement. Every item must end exactly once, no item may be lost, no
// timer of a released item may fire (ASan), and every allocation and
// timer must be given back.
//
// Listening sockets are attached among them, on an IPv4 and an IPv6
// context of the thread's frame: attached, activated, deactivated, closed
// per family or whole, closed by the socket layer (also from inside their
// callbacks), tuned, and brought in line after the IPv6 family comes and
// goes and the IPv4 context is replaced. The attachment list, the items'
// lists and the slots must agree at every check, and an attachment's item
// is published only while its attachment holds it.
#include <gtest/gtest.h>

#include <zvrt/zvrt.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "answers.h"
#include "csock_pcp/attachment.h"
#include "csock_pcp/update.h"
#include "harness.h"
#include "items/item.h"
#include "library/library.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"

namespace lifetest {
namespace {

class Soak {
 public:
  explicit Soak(uint32_t seed) : rng_(seed), server_(h_) {
    ctxs_.push_back(h_.make_ctx(2, 900));
    current_ = this;
    // The frame's contexts are the soak's: attachments make their items
    // there.
    st_->initialized = 1;
    st_->ctx_v4 = ctx();
    v6ctxs_.push_back(h_.make_ctx(10, 900));
    st_->ctx_v6 = v6ctxs_.back();
    h_.on_publish = [this](const pcpitem *item) { check_publication(item); };
  }
  ~Soak() {
    h_.on_publish = nullptr;
    st_->ctx_v4 = st_->ctx_v6 = nullptr;
    st_->initialized = 0;
    current_ = nullptr;
  }

  void run(int steps) {
    timers_at_start_ = zvrt_timer_count();
    for (int i = 0; i < steps; ++i) {
      step();
      if (i % 50 == 0) check_not_lost();
      if (::testing::Test::HasFailure()) return;
    }
    check_not_lost();
    EXPECT_GT(attached_, 50) << "too few attachments to tell";
    end_attachments();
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
    st_->ctx_v4 = next;
    if (chance(80))
      pcpc_ctx_adopt_items(next, list);
    else
      pcpc_items_drop(list);
    pcpcsock_update();  // as after the load that replaced it
  }

  // ---- attached listening sockets ----

  // The relays name an open socket only.
  static void on_sock_status(csock *sk, pcpitem *, pcpresult) {
    Soak *s = current_;
    ASSERT_EQ(std::count(s->socks_.begin(), s->socks_.end(), sk), 1) << "told of a socket that is gone";
    if (s->chance(4))
      s->close_socket(sk);
    else if (s->chance(4))
      pcpcsock_deactivate(sk);
    else if (s->chance(3))
      pcpcsock_close(sk);
  }
  static void on_sock_changed(csock *sk, pcpitem *) {
    ASSERT_EQ(std::count(current_->socks_.begin(), current_->socks_.end(), sk), 1) << "told of a socket that is gone";
    if (current_->chance(5)) pcpcsock_activate(sk);
  }

  csock *any_sock() { return socks_.empty() ? nullptr : socks_[pick(static_cast<uint32_t>(socks_.size()))]; }

  void close_socket(csock *sk) {
    socks_.erase(std::remove(socks_.begin(), socks_.end(), sk), socks_.end());
    csock_close(sk, 0);
  }

  // A new socket (TCP or UDP; IPv4, IPv6 with or without IPv4) or one whose
  // attachment was closed, attached and maybe activated.
  void attach() {
    csock *sk = nullptr;
    for (csock *s : socks_)
      if (!pcpcsock_exists(s)) sk = s;
    if (sk == nullptr) {
      if (socks_.size() >= 12) return;
      uint32_t family = pick(3);
      csock_sockaddr sa{};
      csock_sockaddr_set_family(&sa, family == 0 ? AF_INET : AF_INET6);
      int flags = family == 2 ? CSOCK_FLAG_DUALSTACK : 0;
      sk = chance(50) ? csock_streamserver(&sa, flags, nullptr, nullptr, nullptr)
                      : csock_dgramserver(&sa, 2048, flags, nullptr, nullptr, nullptr, nullptr);
      if (sk == nullptr) return;
      socks_.push_back(sk);
    }
    int r = pcpcsock_open_incoming(sk, chance(50) ? "soak" : "", chance(20) ? PCPC_CFG_PREFER_FAILURE : 0,
                                   static_cast<uint16_t>(chance(50) ? 0 : 1024 + pick(1000)), on_sock_status,
                                   on_sock_changed);
    EXPECT_TRUE(r == 0 || r == 1) << r;
    ++attached_;
    if (chance(60)) pcpcsock_activate(sk);
  }

  void tune(csock *sk) {
    static const char *const kGroups[] = {"soak-a", "soak-b"};
    switch (pick(6)) {
      case 0:
        pcpcsock_set_group(sk, chance(30) ? nullptr : pcpc_get_group(kGroups[pick(2)]));
        break;
      case 1:
        pcpcsock_set_itemtype(sk, static_cast<pcpitemtype>(pick(14)));
        break;
      case 2:
        pcpcsock_set_ifacenr(sk, static_cast<int>(pick(8)));
        break;
      case 3:
        pcpcsock_clr_ifacenr(sk);
        break;
      case 4:
        pcpcsock_use_ifaceaddr(sk, static_cast<uint8_t>(pick(2)));
        break;
      default:
        // The harness keeps its own records in item user data: none here.
        pcpcsock_item_set_userdata(sk, nullptr);
        break;
    }
  }

  void attachment_step() {
    csock *sk = any_sock();
    uint32_t roll = pick(100);
    if (roll < 20) {
      attach();
    } else if (sk == nullptr) {
      return;
    } else if (roll < 32) {
      pcpcsock_activate(sk);
    } else if (roll < 40) {
      uint32_t which = pick(3);
      if (which == 0)
        pcpcsock_deactivate(sk);
      else if (which == 1)
        pcpcsock_deactivate_v4(sk);
      else
        pcpcsock_deactivate_v6(sk);
    } else if (roll < 46) {
      uint32_t which = pick(3);
      if (which == 0)
        pcpcsock_close(sk);
      else if (which == 1)
        pcpcsock_close_v4(sk);
      else
        pcpcsock_close_v6(sk);
    } else if (roll < 54) {
      close_socket(sk);
    } else if (roll < 66) {
      tune(sk);
    } else if (roll < 74) {
      // The IPv6 family leaves the server list.
      if (pcpc_ctx *c = st_->ctx_v6) {
        st_->ctx_v6 = nullptr;
        pcpitem *list = pcpc_ctx_take_items(c);
        ctimer_free_internal(&c->epoch_timer, 2);
        pcpc_items_drop(list);
        pcpcsock_update();
      }
    } else if (roll < 82) {
      // ... and comes back.
      if (st_->ctx_v6 == nullptr) {
        v6ctxs_.push_back(h_.make_ctx(10, 900));
        st_->ctx_v6 = v6ctxs_.back();
        pcpcsock_update();
      }
    } else {
      pcpcsock_update();  // a load that changed nothing
    }
  }

  // Closes every socket and ends the removals still waiting for answers:
  // every attachment must be gone then.
  void end_attachments() {
    while (!socks_.empty()) close_socket(socks_.back());
    h_.next_turn();
    std::vector<pcpitem *> waiting;
    for (pcpcsock_attachment *a = st_->csock_list; a; a = a->next)
      for (pcpitem *item : {a->item_v4, a->item_v6})
        if (item && item->state != PCPC_STATE_DELETING) waiting.push_back(item);
    for (pcpitem *item : waiting) pcpc_item_dispose(item, PCPRESULT_SHUTDOWN);
    h_.next_turn();
    EXPECT_EQ(st_->csock_list, nullptr) << "attachments left";
    libpcp_free_groups(st_);
  }

  std::set<const pcpcsock_attachment *> attachment_set() const {
    std::set<const pcpcsock_attachment *> out;
    for (const pcpcsock_attachment *a = st_->csock_list; a; a = a->next)
      EXPECT_TRUE(out.insert(a).second) << "attachment listed twice";
    return out;
  }

  // Every attachment agrees with its socket and its items, every item of
  // an attachment with the attachment's slots.
  void check_attachments(const std::set<const pcpitem *> &listed) {
    std::set<const pcpcsock_attachment *> atts = attachment_set();
    for (const pcpcsock_attachment *a : atts) {
      EXPECT_EQ(a->busy, 0u);
      if (a->sock != nullptr) {
        EXPECT_EQ(std::count(socks_.begin(), socks_.end(), a->sock), 1) << "attached to a socket that is gone";
        EXPECT_EQ(csock_get_userdata(a->sock, kPcpcsockKey), a);
      } else {
        EXPECT_TRUE(a->item_v4 || a->item_v6) << "a detached attachment without items lives on";
        EXPECT_EQ(a->flags & PCPCSOCK_ACTIVATED, 0u);
      }
      const struct {
        pcpitem *item;
        int family;
        uint32_t want;
        pcpc_ctx *ctx;
      } slots[] = {{a->item_v4, AF_INET, PCPCSOCK_WANT_V4, st_->ctx_v4},
                   {a->item_v6, AF_INET6, PCPCSOCK_WANT_V6, st_->ctx_v6}};
      for (const auto &slot : slots) {
        if (slot.item == nullptr) continue;
        EXPECT_EQ(pcpc_extra(slot.item).sockref, a);
        EXPECT_EQ(pcpc_item_family(slot.item), slot.family);
        EXPECT_NE(a->flags & slot.want, 0u) << "an item of a family the socket doesn't take";
        if (a->sock == nullptr) {
          EXPECT_TRUE(slot.item->state == PCPC_STATE_DELETING || slot.item->state == PCPC_STATE_DEACTIVATING)
              << "an item of a detached attachment that is not ending: " << state_of(slot.item);
        }
        if (slot.item->state == PCPC_STATE_DELETING) {
          EXPECT_EQ(slot.item->ctx, nullptr);
        } else {
          EXPECT_EQ(listed.count(slot.item), 1u) << "attachment item lost in state " << state_of(slot.item);
          EXPECT_EQ(slot.item->ctx, slot.ctx) << "not on the family's context";
        }
      }
    }
    for (csock *sk : socks_) {
      if (auto *a = static_cast<const pcpcsock_attachment *>(csock_get_userdata(sk, kPcpcsockKey))) {
        EXPECT_EQ(atts.count(a), 1u) << "a socket's attachment is not listed";
      }
    }
    for (const pcpitem *item : listed) {
      if (pcpc_extra(item).sockref == nullptr) continue;
      const auto *a = static_cast<const pcpcsock_attachment *>(pcpc_extra(item).sockref);
      ASSERT_EQ(atts.count(a), 1u) << "item of an attachment that is gone";
      EXPECT_TRUE(a->item_v4 == item || a->item_v6 == item) << "item of an attachment that doesn't hold it";
    }
  }

  void check_publication(const pcpitem *item) {
    if (pcpc_extra(item).sockref == nullptr) return;
    const auto *a = static_cast<const pcpcsock_attachment *>(pcpc_extra(item).sockref);
    ASSERT_EQ(attachment_set().count(a), 1u) << "published item of an attachment that is gone";
    EXPECT_TRUE(a->item_v4 == item || a->item_v6 == item) << "published item its attachment doesn't hold";
  }

  void step() {
    if (chance(8)) {
      attachment_step();
      return;
    }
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
    size_t of_attachments = 0;
    for (const auto *contexts : {&ctxs_, &v6ctxs_}) {
      for (pcpc_ctx *c : *contexts) {
        for (pcpitem *p = c->transport->items; p; p = p->next) {
          EXPECT_EQ(p->ctx, c);
          EXPECT_TRUE(listed.insert(p).second) << "item listed twice";
          EXPECT_LT(p->state, static_cast<uint32_t>(PCPC_STATE_DELETING));
          if (pcpc_extra(p).sockref != nullptr) ++of_attachments;
        }
      }
    }
    check_attachments(listed);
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
    EXPECT_LE(listed.size() - of_attachments, alive);
  }

  static Soak *current_;
  Harness h_;
  std::mt19937 rng_;
  Server server_;
  std::vector<pcpc_ctx *> ctxs_;    // IPv4; the last is the current one
  std::vector<pcpc_ctx *> v6ctxs_;  // IPv6, present or gone
  libpcp_state *st_ = libpcp_get_state();
  std::vector<csock *> socks_;  // open listening sockets, attached or not
  int attached_ = 0;
  size_t answered_ = 0;
  unsigned long timers_at_start_ = 0;
};

Soak *Soak::current_ = nullptr;

class SoakTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SoakTest, EveryItemEndsOnce) {
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  Soak soak(GetParam());
  soak.run(20000);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SoakTest, ::testing::Values(1u, 2u, 3u, 20261222u));

}  // namespace
}  // namespace lifetest
