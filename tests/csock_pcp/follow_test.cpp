// Attachments following the server list: a family that loses its context
// loses its item, one that gains it gets a new item with the attachment's
// nonce and settings, activated when the attachment is; activation brings
// back an item that ended; a detached attachment gets nothing new. Socket
// contexts talk to pcpsim's engine on a loopback address of the test's own
// network namespace; the IPv6 family is a netlink context where interface
// settings matter.
#include <arpa/inet.h>

#include <cstring>

#include "csock_pcp/csock_support.h"
#include "items/item.h"

namespace zvcsock {
namespace {

using zvsl::Lines;
using zvsl::pump;
using zvsl::SimServer;

bool same_nonce(const pcpsim::Request &r, const uint32_t nonce[3]) {
  return std::memcmp(r.nonce.data(), nonce, 12) == 0;
}

// The MAP requests the server received: "<lifetime> <port>", each with the
// attachment's nonce of the family.
std::vector<std::string> maps_of(const SimServer &sim, const uint32_t nonce[3]) {
  std::vector<std::string> out;
  for (const auto &r : sim.maps())
    out.push_back(std::to_string(r.lifetime) + " " + std::to_string(r.internal_port) +
                  (same_nonce(r, nonce) ? "" : " foreign nonce"));
  return out;
}

class Follow : public AttachTest {};

TEST_F(Follow, AFamilyRemovedAndAddedBackGetsANewItemWithTheSameNonceAndSettings) {
  init(list(true, true));
  csock *sk = open(Kind::tcp, "::", CSOCK_FLAG_DUALSTACK);
  ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", PCPC_CFG_ONLY_LOCAL, 8443, on_status, on_changed), 0);
  pcpc_group *group = pcpc_get_group("services");
  int marker = 0;
  pcpcsock_set_group(sk, group);
  pcpcsock_set_itemtype(sk, PCPITEMTYPE_HTTPS);
  ASSERT_EQ(pcpcsock_item_set_userdata(sk, &marker), 0);
  pcpcsock_attachment *att = record_of(sk);
  uint32_t nonce_v6[3];
  std::memcpy(nonce_v6, att->nonce_v6, sizeof nonce_v6);
  pcpitem *v4 = pcpcsock_get_v4_item(sk);
  ASSERT_NE(pcpcsock_get_v6_item(sk), nullptr);
  Calls::take();

  change(list(true, false));
  EXPECT_EQ(pcpcsock_get_v6_item(sk), nullptr) << "the family lost its context";
  EXPECT_EQ(pcpcsock_get_v4_item(sk), v4) << "the other family keeps its item";
  EXPECT_EQ(record_of(sk), att);

  change(list(true, true));
  pcpitem *v6 = pcpcsock_get_v6_item(sk);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->ctx, libpcp_get_state()->ctx_v6);
  EXPECT_EQ(std::memcmp(v6->nonce, nonce_v6, 12), 0) << "the server knows the mapping by this nonce";
  EXPECT_STREQ(pcpc_item_get_desc(v6), "svc");
  EXPECT_EQ(v6->group, group);
  EXPECT_EQ(pcpc_item_get_itemtype(v6), PCPITEMTYPE_HTTPS);
  EXPECT_EQ(pcpc_item_get_userdata(v6), &marker);
  EXPECT_EQ(pcpc_item_get_flags(v6), PCPC_CFG_ONLY_LOCAL);
  EXPECT_EQ(ntohs(v6->wanted_eport), 8443);
  EXPECT_EQ(v6->state, static_cast<uint32_t>(PCPC_STATE_ALLOCATED)) << "the attachment is not activated";
  EXPECT_EQ(pcpcsock_get_v4_item(sk), v4);
  EXPECT_TRUE(Calls::get().empty());
}

TEST_F(Follow, AnItemCreatedAfterActivationIsActivated) {
  SimServer sim(v4_server);
  ASSERT_TRUE(sim.ok());
  init(list(false, true));
  csock *sk = open(Kind::tcp, "0.0.0.0");
  ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), 1) << "no IPv4 context yet";
  ASSERT_EQ(pcpcsock_activate(sk), 0);
  EXPECT_EQ(pcpcsock_is_activated(sk), 1);
  EXPECT_EQ(pcpcsock_get_v4_item(sk), nullptr);

  change(list(true, true));
  pcpitem *v4 = pcpcsock_get_v4_item(sk);
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->state, static_cast<uint32_t>(PCPC_STATE_ACTIVATING));
  pump();
  EXPECT_EQ(v4->state, static_cast<uint32_t>(PCPC_STATE_ACTIVE));
  const std::string port = std::to_string(port_of(sk));
  EXPECT_EQ(maps_of(sim, record_of(sk)->nonce_v4), (std::vector<std::string>{"600 " + port}));
  ASSERT_FALSE(sim.maps().empty());
  EXPECT_EQ(sim.maps()[0].options.description, "svc");
  EXPECT_EQ(Calls::take(), (std::vector<std::string>{"status " + std::string(csock_getsockname(sk)) + " v4 0"}));
}

// The server knows the mapping by its nonce: after the family came back,
// the new item's request renews the mapping the server still holds.
TEST_F(Follow, TheServerSeesOneMappingAcrossTheFamilyComingBack) {
  SimServer sim(v4_server);
  ASSERT_TRUE(sim.ok());
  init(list(true, false));
  csock *sk = open(Kind::udp, "192.0.2.10");
  ASSERT_EQ(pcpcsock_open_incoming(sk, "voip", 0, 0, on_status, on_changed), 0);
  pcpcsock_activate(sk);
  pump();
  inaddr first{};
  uint16_t first_port = 0;
  ASSERT_EQ(pcpc_item_get_external(pcpcsock_get_v4_item(sk), &first, &first_port), 0);

  change(list(false, true));
  EXPECT_EQ(pcpcsock_get_v4_item(sk), nullptr);
  change(list(true, true));
  pump();
  pcpitem *v4 = pcpcsock_get_v4_item(sk);
  ASSERT_NE(v4, nullptr);
  inaddr again{};
  uint16_t again_port = 0;
  ASSERT_EQ(pcpc_item_get_external(v4, &again, &again_port), 0);
  EXPECT_EQ(again_port, first_port);
  const std::string port = std::to_string(port_of(sk));
  EXPECT_EQ(maps_of(sim, record_of(sk)->nonce_v4), (std::vector<std::string>{"600 " + port, "600 " + port}));
  EXPECT_EQ(sim.engine().mappings().size(), 1u);
}

// Interface settings reach the items of a netlink family and the items made
// for it later.
TEST_F(Follow, InterfaceSettingsFollowTheItemOfANetlinkFamily) {
  zvtest::NlStandin kernel;
  ASSERT_TRUE(kernel.ok());
  kernel.use();
  const std::string netlink = "netlink 2001:db8::20\n";
  init(netlink);
  csock *sk = open(Kind::tcp, "::");
  ASSERT_EQ(pcpcsock_open_incoming(sk, "nas", 0, 0, on_status, on_changed), 0);
  ASSERT_EQ(pcpcsock_set_ifacenr_for_ip6(sk, 5), 0);
  ASSERT_EQ(pcpcsock_use_ifaceaddr_for_ip6(sk, 1), 0);
  pcpitem *v6 = pcpcsock_get_v6_item(sk);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(pcpc_item_get_ifacenr(v6), 5);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v6), 1);

  change("");
  EXPECT_EQ(pcpcsock_get_v6_item(sk), nullptr);
  change(netlink);
  v6 = pcpcsock_get_v6_item(sk);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(pcpc_item_get_ifacenr(v6), 5);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v6), 1);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip6(sk), 5);
  EXPECT_EQ(pcpcsock_ifaceaddr_used_for_ip6(sk), 1);

  ASSERT_EQ(pcpcsock_clr_ifacenr_for_ip6(sk), 0);
  ASSERT_EQ(pcpcsock_use_ifaceaddr_for_ip6(sk, 0), 0);
  EXPECT_EQ(pcpc_item_get_ifacenr(v6), -1);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v6), 0);
  change("");
  change(netlink);
  v6 = pcpcsock_get_v6_item(sk);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(pcpc_item_get_ifacenr(v6), -1);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v6), 0);
}

// A number set for a family the socket doesn't take is kept, and makes no
// item.
TEST_F(Follow, Ipv6InterfaceNumberOfAnIpv4OnlySocketIsKeptWithoutItem) {
  init(list(true, true));
  csock *sk = open(Kind::tcp, "0.0.0.0");
  ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), 0);
  EXPECT_EQ(pcpcsock_set_ifacenr_for_ip6(sk, 3), 0);
  EXPECT_EQ(pcpcsock_get_v6_item(sk), nullptr);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip6(sk), 3);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip4(sk), -1);
  change(list(true, true));
  EXPECT_EQ(pcpcsock_get_v6_item(sk), nullptr) << "the socket takes no IPv6";
  EXPECT_EQ(pcpcsock_clr_ifacenr_for_ip6(sk), 0);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip6(sk), -1);
}

// Activation after a deactivation maps again, with the same nonce: at once
// when the old item is gone, or as soon as it is when it was still ending.
TEST_F(Follow, ActivationAfterDeactivationMapsAgain) {
  SimServer sim(v4_server);
  ASSERT_TRUE(sim.ok());
  init(list(true, false));
  csock *sk = open(Kind::tcp, "0.0.0.0");
  ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), 0);
  const uint32_t *nonce = record_of(sk)->nonce_v4;
  const std::string port = std::to_string(port_of(sk));
  pcpcsock_activate(sk);
  pump();
  pcpcsock_deactivate(sk);
  EXPECT_EQ(pcpcsock_is_activated(sk), 0);
  pump();
  EXPECT_EQ(pcpcsock_get_v4_item(sk), nullptr) << "the removal was answered";
  pcpcsock_activate(sk);
  pump();
  ASSERT_NE(pcpcsock_get_v4_item(sk), nullptr);
  EXPECT_TRUE(pcpc_item_is_active(pcpcsock_get_v4_item(sk)));
  EXPECT_EQ(maps_of(sim, nonce), (std::vector<std::string>{"600 " + port, "0 " + port, "600 " + port}));

  // An item in errorcheck ends at once on deactivation but goes only at the
  // next turn of the loop: activated in between, its successor follows it.
  sim.engine().knobs().forced_result = 8;  // NO_RESOURCES, a short-term error
  zvrt_clock_advance(5000);                // a renewal is refused within 4 s of the start
  ASSERT_EQ(pcpc_item_renew(pcpcsock_get_v4_item(sk), 0), 0);
  pump();
  pcpitem *failing = pcpcsock_get_v4_item(sk);
  ASSERT_EQ(failing->state, static_cast<uint32_t>(PCPC_STATE_ERRORCHECK));
  sim.engine().knobs().forced_result.reset();
  pcpcsock_deactivate(sk);
  ASSERT_EQ(failing->state, static_cast<uint32_t>(PCPC_STATE_DELETING));
  zvtest::LogCapture log;
  pcpcsock_activate(sk);
  EXPECT_EQ(pcpcsock_get_v4_item(sk), failing) << "still ending";
  next_turn();
  pcpitem *next = pcpcsock_get_v4_item(sk);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->state, static_cast<uint32_t>(PCPC_STATE_ACTIVATING));
  pump();
  EXPECT_TRUE(pcpc_item_is_active(next));
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
  auto maps = maps_of(sim, nonce);
  ASSERT_EQ(maps.size(), 5u);
  EXPECT_EQ(maps.back(), "600 " + port);
}

// A load while an attachment waits for its last item after a close creates
// nothing for it.
TEST_F(Follow, ADetachedAttachmentGetsNoNewItem) {
  SimServer sim(v4_server);
  ASSERT_TRUE(sim.ok());
  init(list(true, false));
  csock *sk = open(Kind::udp, "::", CSOCK_FLAG_DUALSTACK);
  ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), 0);
  pcpcsock_activate(sk);
  pump();
  pcpcsock_attachment *att = record_of(sk);
  ASSERT_EQ(pcpcsock_close(sk), 0);
  ASSERT_EQ(attachments(), std::vector<pcpcsock_attachment *>{att}) << "its IPv4 item is being removed";
  change(list(true, true));
  EXPECT_EQ(att->item_v6, nullptr);
  pump();
  EXPECT_TRUE(attachments().empty());
}

}  // namespace
}  // namespace zvcsock
