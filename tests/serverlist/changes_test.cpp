// What a change of the server list does to the items of a family: kept,
// re-pointed and sent again, moved to a context of the other kind, or ended
// with shutdown or resource_problem. Socket contexts talk to pcpsim's engine
// on a loopback address of the test; netlink contexts to the stand-in of
// the kernel family.
#include <algorithm>
#include <cstring>
#include <memory>

#include "ctx/ctx.h"
#include "items/item.h"
#include "serverlist/serverlist.h"
#include "serverlist/serverlist_support.h"

namespace {

using namespace zvsl;

// The journal lines that start with one of the prefixes.
Lines only(const Lines &lines, std::initializer_list<const char *> prefixes) {
  Lines out;
  for (const auto &l : lines)
    for (const char *p : prefixes)
      if (l.rfind(p, 0) == 0) {
        out.push_back(l);
        break;
      }
  return out;
}

std::vector<uint16_t> ports_of(const std::vector<pcpsim::Request> &maps) {
  std::vector<uint16_t> out;
  for (const auto &r : maps) out.push_back(r.internal_port);
  return out;
}

std::vector<uint16_t> ports_of(const std::vector<NlMap> &maps) {
  std::vector<uint16_t> out;
  for (const auto &m : maps) out.push_back(m.iport);
  return out;
}

class Change : public ListTest {
 protected:
  // Two active items of the socket context towards `host`: #1 on the
  // context's own address, #2 on another address.
  void two_active_items(SimServer &sim) {
    own = map_item(1, st->ctx_v4, nullptr, 7001);
    other = map_item(2, st->ctx_v4, "192.0.2.77", 7002);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(own->iaddr_is_local);
    ASSERT_FALSE(other->iaddr_is_local);
    pcpc_item_activate(own);
    pcpc_item_activate(other);
    pump();
    ASSERT_EQ(own->state, PCPC_STATE_ACTIVE);
    ASSERT_EQ(other->state, PCPC_STATE_ACTIVE);
    ASSERT_EQ(sim.maps().size(), 2u);
    Journal::get().take();
  }

  pcpitem *own = nullptr;
  pcpitem *other = nullptr;
};

TEST_F(Change, TheSameLineKeepsContextAndItems) {
  SimServer sim("127.0.77.1");
  ASSERT_TRUE(sim.ok());
  ASSERT_EQ(init("127.0.77.1\n"), 0);
  pcpc_ctx *ctx = st->ctx_v4;
  two_active_items(sim);
  change("127.0.77.1\n");
  pump();
  EXPECT_EQ(st->ctx_v4, ctx);
  EXPECT_EQ(Journal::get().take(), (Lines{"pcpcsock_update", "pcpserver_changed"}));
  EXPECT_EQ(sim.maps().size(), 2u);  // nothing sent again
  for (pcpitem *item : {own, other}) {
    EXPECT_EQ(item->state, PCPC_STATE_ACTIVE);
    EXPECT_EQ(item->ctx, ctx);
  }
}

TEST_F(Change, ANewServerAddressResendsOnlyTheItemsOnTheOwnAddress) {
  SimServer old_sim("127.0.77.2");
  SimServer new_sim("127.0.77.3");
  ASSERT_TRUE(old_sim.ok() && new_sim.ok());
  ASSERT_EQ(init("127.0.77.2\n"), 0);
  pcpc_ctx *ctx = st->ctx_v4;
  two_active_items(old_sim);
  change("127.0.77.3\n");
  EXPECT_EQ(st->ctx_v4, ctx);
  EXPECT_EQ(describe(ctx), "127.0.77.3");
  EXPECT_EQ(Journal::get().take(), (Lines{"pcpcsock_update", "pcpserver_changed"}));
  EXPECT_EQ(own->state, PCPC_STATE_RENEWING);
  pump();
  // The own-address item asks the new server, from the context's address.
  auto maps = new_sim.maps();
  ASSERT_EQ(ports_of(maps), (std::vector<uint16_t>{7001}));
  pcpaddr client;
  std::memcpy(client.b, maps[0].client_addr.data(), 16);
  EXPECT_EQ(text_of(client), text_of(ctx->local_addr));
  EXPECT_EQ(own->state, PCPC_STATE_ACTIVE);
  EXPECT_EQ(only(Journal::get().take(), {"deleted", "notify"}), Lines{});
  // The other one keeps its mapping until its next renewal.
  EXPECT_EQ(other->state, PCPC_STATE_ACTIVE);
  EXPECT_EQ(other->ctx, ctx);
  EXPECT_EQ(old_sim.maps().size(), 2u);
}

TEST_F(Change, AServerAddressThatCannotBeUsedEndsTheItemsWithShutdown) {
  SimServer sim("127.0.77.4");
  ASSERT_TRUE(sim.ok());
  ASSERT_EQ(init("127.0.77.4\n"), 0);
  two_active_items(sim);
  change("255.255.255.255\n");
  EXPECT_EQ(st->ctx_v4, nullptr);
  EXPECT_EQ(only(Journal::get().take(), {"deleted", "notify", "pcp"}),
            (Lines{"deleted #1 6", "deleted #2 6", "notify 2 1", "pcpcsock_update", "pcpserver_changed"}));
}

TEST_F(Change, AFamilyLeavingTheListEndsOnlyItsItems) {
  zvtest::NlStandin kernel;
  ASSERT_TRUE(kernel.ok());
  kernel.use();
  SimServer sim("127.0.77.5");
  ASSERT_TRUE(sim.ok());
  ASSERT_EQ(init("127.0.77.5\nnetlink 2001:db8:77::20\n"), 0);
  two_active_items(sim);
  pcpitem *v6 = map_item(3, st->ctx_v6, nullptr, 7003);
  ASSERT_NE(v6, nullptr);
  pcpc_item_activate(v6);
  EXPECT_EQ(ports_of(netlink_maps(kernel)), (std::vector<uint16_t>{7003}));
  Journal::get().take();
  change("127.0.77.5\n");
  EXPECT_EQ(st->ctx_v6, nullptr);
  EXPECT_EQ(only(Journal::get().take(), {"deleted", "notify", "pcp"}),
            (Lines{"deleted #3 6", "notify 10 1", "pcpcsock_update", "pcpserver_changed"}));
  EXPECT_EQ(own->state, PCPC_STATE_ACTIVE);
  EXPECT_EQ(other->state, PCPC_STATE_ACTIVE);
}

TEST_F(Change, SocketToNetlinkMovesTheItemsWithoutNotify) {
  zvtest::NlStandin kernel;
  ASSERT_TRUE(kernel.ok());
  kernel.use();
  SimServer sim("127.0.77.6");
  ASSERT_TRUE(sim.ok());
  ASSERT_EQ(init("127.0.77.6\n"), 0);
  two_active_items(sim);
  // A third one, on the own address, is being deleted: its removal counts
  // as done, since its mapping was of the old address.
  pcpitem *leaving = map_item(3, st->ctx_v4, nullptr, 7003);
  pcpc_item_activate(leaving);
  pump();
  ASSERT_EQ(leaving->state, PCPC_STATE_ACTIVE);
  pcpc_item_delete(leaving);
  ASSERT_EQ(leaving->state, PCPC_STATE_DEACTIVATING);
  size_t sent = sim.maps().size();  // the removal is still on its way
  Journal::get().take();

  change("netlink 10.77.0.60\n");
  ASSERT_NE(st->ctx_v4, nullptr);
  EXPECT_TRUE(pcpc_ctx_is_kind(st->ctx_v4, PCPC_TRANSPORT_NETLINK));
  EXPECT_EQ(only(Journal::get().take(), {"deleted", "notify", "pcp"}),
            (Lines{"deleted #3 0", "pcpcsock_update", "pcpserver_changed"}));
  for (pcpitem *item : {own, other}) EXPECT_EQ(item->ctx, st->ctx_v4);
  EXPECT_EQ(text_of(own->iaddr), "10.77.0.60");
  EXPECT_EQ(own->state, PCPC_STATE_RENEWING);
  EXPECT_EQ(other->state, PCPC_STATE_ACTIVE);
  auto maps = netlink_maps(kernel);
  ASSERT_EQ(ports_of(maps), (std::vector<uint16_t>{7001}));
  EXPECT_EQ(maps[0].address, "10.77.0.60");
  // The old server hears only the removal sent before the change.
  pump();
  auto at_old = sim.maps();
  ASSERT_EQ(at_old.size(), sent + 1);
  EXPECT_EQ(at_old.back().internal_port, 7003);
  EXPECT_EQ(at_old.back().lifetime, 0u);
}

TEST_F(Change, NetlinkToSocketMovesTheItemsAndTheOthersUseItForTheirNextRequest) {
  zvtest::NlStandin kernel;
  ASSERT_TRUE(kernel.ok());
  kernel.use();
  SimServer sim("127.0.77.7");
  ASSERT_TRUE(sim.ok());
  ASSERT_EQ(init("netlink 10.77.0.70\n"), 0);
  pcpitem *own_nl = map_item(1, st->ctx_v4, nullptr, 7001);
  pcpitem *other_nl = map_item(2, st->ctx_v4, "192.0.2.77", 7002);
  ASSERT_NE(own_nl, nullptr);
  ASSERT_NE(other_nl, nullptr);
  pcpc_item_activate(own_nl);
  pcpc_item_activate(other_nl);
  EXPECT_EQ(ports_of(netlink_maps(kernel)), (std::vector<uint16_t>{7001, 7002}));
  Journal::get().take();

  change("127.0.77.7\n");
  ASSERT_NE(st->ctx_v4, nullptr);
  EXPECT_TRUE(pcpc_ctx_is_kind(st->ctx_v4, PCPC_TRANSPORT_SOCKET));
  EXPECT_EQ(Journal::get().take(), (Lines{"pcpcsock_update", "pcpserver_changed"}));
  for (pcpitem *item : {own_nl, other_nl}) EXPECT_EQ(item->ctx, st->ctx_v4);
  EXPECT_EQ(text_of(own_nl->iaddr), text_of(st->ctx_v4->local_addr));
  pump();
  EXPECT_EQ(ports_of(sim.maps()), (std::vector<uint16_t>{7001}));
  EXPECT_EQ(own_nl->state, PCPC_STATE_ACTIVE);
  EXPECT_EQ(other_nl->state, PCPC_STATE_ACTIVATING);
  // Its retransmission goes to the new server.
  for (int i = 0; i < 10 && other_nl->state != PCPC_STATE_ACTIVE; ++i) {
    zvrt_clock_advance(1000);
    pump();
  }
  EXPECT_EQ(other_nl->state, PCPC_STATE_ACTIVE);
  EXPECT_EQ(ports_of(sim.maps()), (std::vector<uint16_t>{7001, 7002}));
  EXPECT_TRUE(netlink_maps(kernel, 50).empty());
}

TEST_F(Change, AReplacementThatCannotBeMadeEndsTheItemsWithResourceProblem) {
  SimServer sim("127.0.77.8");
  ASSERT_TRUE(sim.ok());
  ASSERT_EQ(init("127.0.77.8\n"), 0);
  two_active_items(sim);
  // No kernel family: the netlink context cannot be made.
  change("netlink 10.77.0.80\n");
  EXPECT_EQ(st->ctx_v4, nullptr);
  EXPECT_EQ(only(Journal::get().take(), {"deleted", "notify", "pcp"}),
            (Lines{"deleted #1 5", "deleted #2 5", "notify 2 1", "pcpcsock_update", "pcpserver_changed"}));
}

// Each allocation of the replacement fails in turn: the items are either
// all moved (the context was made all the same) or all ended with
// resource_problem and the family reported lost; none is lost or ended
// twice. Far enough in, the seam is never reached and the move succeeds.
TEST_F(Change, EveryFailedAllocationOfTheReplacementMovesOrEndsEachItemOnce) {
  zvtest::NlStandin kernel;
  ASSERT_TRUE(kernel.ok());
  kernel.use();
  SimServer sim("127.0.77.9");
  ASSERT_TRUE(sim.ok());
  const inaddr local = addr("10.77.0.90");
  const inaddr server = addr("127.0.77.9");
  ASSERT_EQ(init("netlink 10.77.0.90\n"), 0);
  std::vector<unsigned long> dropped_at;
  bool moved = false;
  for (unsigned long n = 1; n <= 80; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    if (st->ctx_v4 == nullptr) libpcp_apply_server(&st->ctx_v4, LIBPCP_SERVER_NETLINK, &local, 0);
    ASSERT_NE(st->ctx_v4, nullptr);
    pcpitem *a = map_item(1, st->ctx_v4, nullptr, 7001);
    pcpitem *b = map_item(2, st->ctx_v4, "192.0.2.77", 7002);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    pcpc_item_activate(a);
    pcpc_item_activate(b);
    Journal::get().take();

    zvrt_alloc_fail_nth(n);
    libpcp_apply_server(&st->ctx_v4, LIBPCP_SERVER_SOCKET, &server, 0);
    zvrt_alloc_fail_nth(0);

    Lines told = only(Journal::get().take(), {"deleted", "notify"});
    moved = st->ctx_v4 != nullptr;
    if (!moved) {
      dropped_at.push_back(n);
      EXPECT_EQ(told, (Lines{"deleted #1 5", "deleted #2 5", "notify 2 1"}));
      continue;
    }
    EXPECT_TRUE(pcpc_ctx_is_kind(st->ctx_v4, PCPC_TRANSPORT_SOCKET));
    EXPECT_EQ(told, Lines{});
    EXPECT_EQ(a->ctx, st->ctx_v4);
    EXPECT_EQ(b->ctx, st->ctx_v4);
    // Back to a netlink context for the next round.
    pcpc_ctx *ctx = st->ctx_v4;
    st->ctx_v4 = nullptr;
    pcpc_destroy(ctx);
    EXPECT_EQ(only(Journal::get().take(), {"deleted"}), (Lines{"deleted #1 6", "deleted #2 6"}));
  }
  ASSERT_FALSE(dropped_at.empty());
  EXPECT_EQ(dropped_at.front(), 1u);  // the context record itself
  EXPECT_TRUE(moved);
}

TEST_F(Change, TheReplacementGetsProxyModeAndTheRelays) {
  zvtest::NlStandin kernel;
  ASSERT_TRUE(kernel.ok());
  kernel.use();
  ASSERT_EQ(init("127.0.78.240\n"), 0);
  libpcp_set_proxy_mode();
  libpcp_set_got_announce_cb([](int) {});
  libpcp_set_epoch_changed_cb([](int) {});
  pcpitem *item = map_item(1, st->ctx_v4, "192.0.2.77", 7001);
  ASSERT_NE(item, nullptr);
  change("netlink 10.77.0.240\n");
  ASSERT_NE(st->ctx_v4, nullptr);
  ASSERT_TRUE(pcpc_ctx_is_kind(st->ctx_v4, PCPC_TRANSPORT_NETLINK));
  EXPECT_EQ(st->ctx_v4->proxy, 1u);
  EXPECT_EQ(st->ctx_v4->got_announce_cb, libpcp_got_announce_relay);
  EXPECT_EQ(st->ctx_v4->epoch_changed_cb, libpcp_epoch_relay);
  EXPECT_EQ(item->ctx, st->ctx_v4);
  EXPECT_EQ(item->proxy, 1u);
}

}  // namespace
