// The functions of an attachment on a socket that has none (their results
// and exact messages), and the settings on an attached socket: kept on the
// attachment and applied to the items of both families.
#include <functional>
#include <memory>

#include "csock_pcp/csock_support.h"
#include "items/item.h"

namespace zvcsock {
namespace {

struct unattached_case {
  const char *name;
  std::function<long(csock *)> call;
  long result;
  const char *message;  // "%s" stands for the socket's name; null: none
};

class Unattached : public AttachTest, public testing::WithParamInterface<unattached_case> {};

TEST_P(Unattached, ResultAndMessage) {
  init(list(true, false));
  csock *sk = open(Kind::tcp, "0.0.0.0");
  csock_describe(sk, "svc");
  zvtest::LogCapture log;
  EXPECT_EQ(GetParam().call(sk), GetParam().result);
  std::vector<std::string> expected;
  if (const char *m = GetParam().message) {
    std::string line = m;
    if (size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, "svc");
    expected.push_back(line);
  }
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(pcpcsock_exists(sk), 0);
}

long as_long(const void *p) {
  return p == nullptr ? 0 : 1;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Unattached,
    testing::Values(
        unattached_case{"set_ifacenr_for_ip4", [](csock *s) { return pcpcsock_set_ifacenr_for_ip4(s, 1); }, -1,
                        "pcpcsock_set_ifacenr_for_ip4: %s: no pcp"},
        unattached_case{"set_ifacenr_for_ip6", [](csock *s) { return pcpcsock_set_ifacenr_for_ip6(s, 1); }, -1,
                        "pcpcsock_set_ifacenr_for_ip6: %s: no pcp"},
        unattached_case{"set_ifacenr", [](csock *s) { return pcpcsock_set_ifacenr(s, 1); }, -1,
                        "pcpcsock_set_ifacenr: %s: no pcp"},
        unattached_case{"clr_ifacenr_for_ip4", [](csock *s) { return pcpcsock_clr_ifacenr_for_ip4(s); }, -1,
                        "pcpcsock_clr_ifacenr_for_ip4: %s: no pcp"},
        unattached_case{"clr_ifacenr_for_ip6", [](csock *s) { return pcpcsock_clr_ifacenr_for_ip6(s); }, -1,
                        "pcpcsock_clr_ifacenr_for_ip6: %s: no pcp"},
        unattached_case{"clr_ifacenr", [](csock *s) { return pcpcsock_clr_ifacenr(s); }, -1,
                        "pcpcsock_clr_ifacenr: %s: no pcp"},
        unattached_case{"get_ifacenr_for_ip4", [](csock *s) { return pcpcsock_get_ifacenr_for_ip4(s); }, -1, nullptr},
        unattached_case{"get_ifacenr_for_ip6", [](csock *s) { return pcpcsock_get_ifacenr_for_ip6(s); }, -1, nullptr},
        unattached_case{"use_ifaceaddr_for_ip4", [](csock *s) { return pcpcsock_use_ifaceaddr_for_ip4(s, 1); }, -1,
                        "pcpcsock_use_ifaceaddr_for_ip4: %s: no pcp"},
        unattached_case{"use_ifaceaddr_for_ip6", [](csock *s) { return pcpcsock_use_ifaceaddr_for_ip6(s, 1); }, -1,
                        "pcpcsock_use_ifaceaddr_for_ip6: %s: no pcp"},
        unattached_case{"use_ifaceaddr", [](csock *s) { return pcpcsock_use_ifaceaddr(s, 1); }, -1,
                        "pcpcsock_use_ifaceaddr: %s: no pcp"},
        unattached_case{"ifaceaddr_used_for_ip4", [](csock *s) { return pcpcsock_ifaceaddr_used_for_ip4(s); }, 0,
                        nullptr},
        unattached_case{"ifaceaddr_used_for_ip6", [](csock *s) { return pcpcsock_ifaceaddr_used_for_ip6(s); }, 0,
                        nullptr},
        unattached_case{"set_group",
                        [](csock *s) {
                          pcpcsock_set_group(s, pcpc_get_group("g"));
                          return 0L;
                        },
                        0, nullptr},
        unattached_case{"get_group", [](csock *s) { return as_long(pcpcsock_get_group(s)); }, 0, nullptr},
        unattached_case{"set_itemtype",
                        [](csock *s) {
                          pcpcsock_set_itemtype(s, PCPITEMTYPE_VOIP);
                          return 0L;
                        },
                        0, nullptr},
        unattached_case{"get_itemtype", [](csock *s) { return static_cast<long>(pcpcsock_get_itemtype(s)); }, 0,
                        nullptr},
        unattached_case{"item_set_userdata", [](csock *s) { return pcpcsock_item_set_userdata(s, s); }, -1, nullptr},
        unattached_case{"item_get_userdata", [](csock *s) { return as_long(pcpcsock_item_get_userdata(s)); }, 0,
                        nullptr},
        unattached_case{"get_v4_item", [](csock *s) { return as_long(pcpcsock_get_v4_item(s)); }, 0,
                        "pcpcsock_get_v4_item: no pcp"},
        unattached_case{"get_v6_item", [](csock *s) { return as_long(pcpcsock_get_v6_item(s)); }, 0,
                        "pcpcsock_get_v6_item: no pcp"},
        unattached_case{"exists", [](csock *s) { return pcpcsock_exists(s); }, 0, nullptr},
        unattached_case{"is_activated", [](csock *s) { return pcpcsock_is_activated(s); }, 0, nullptr},
        unattached_case{"activate", [](csock *s) { return pcpcsock_activate(s); }, -1, "pcpcsock_activate: no pcp"},
        unattached_case{"deactivate", [](csock *s) { return pcpcsock_deactivate(s); }, -1,
                        "pcpcsock_deactivate: no pcp"},
        unattached_case{"deactivate_v4", [](csock *s) { return pcpcsock_deactivate_v4(s); }, -1,
                        "pcpcsock_deactivate: no pcp"},
        unattached_case{"deactivate_v6", [](csock *s) { return pcpcsock_deactivate_v6(s); }, -1,
                        "pcpcsock_deactivate: no pcp"},
        unattached_case{"close", [](csock *s) { return pcpcsock_close(s); }, -1, "pcpcsock_close: no pcp"},
        unattached_case{"close_v4", [](csock *s) { return pcpcsock_close_v4(s); }, -1, "pcpcsock_close: no pcp"},
        unattached_case{"close_v6", [](csock *s) { return pcpcsock_close_v6(s); }, -1, "pcpcsock_close: no pcp"}),
    [](const testing::TestParamInfo<unattached_case> &tp) { return std::string(tp.param.name); });

// Netlink contexts for both families, where the interface settings count.
class Settings : public AttachTest {
 protected:
  void SetUp() override {
    AttachTest::SetUp();
    if (!entered) return;
    // Made inside the test's network namespace, where the library looks.
    kernel = std::make_unique<zvtest::NlStandin>();
    ASSERT_TRUE(kernel->ok());
    kernel->use();
    init("netlink 192.0.2.10\nnetlink 2001:db8::10\n");
    sk = open(Kind::tcp, "::", CSOCK_FLAG_DUALSTACK);
    csock_describe(sk, "svc");
    ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), 0);
    v4 = pcpcsock_get_v4_item(sk);
    v6 = pcpcsock_get_v6_item(sk);
    ASSERT_NE(v4, nullptr);
    ASSERT_NE(v6, nullptr);
  }
  std::unique_ptr<zvtest::NlStandin> kernel;
  csock *sk = nullptr;
  pcpitem *v4 = nullptr;
  pcpitem *v6 = nullptr;
};

TEST_F(Settings, InterfaceNumbersPerFamilyAndForBoth) {
  EXPECT_EQ(pcpcsock_set_ifacenr_for_ip4(sk, 4), 0);
  EXPECT_EQ(pcpc_item_get_ifacenr(v4), 4);
  EXPECT_EQ(pcpc_item_get_ifacenr(v6), -1);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip4(sk), 4);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip6(sk), -1);
  EXPECT_EQ(pcpcsock_set_ifacenr(sk, 7), 0);
  EXPECT_EQ(pcpc_item_get_ifacenr(v4), 7);
  EXPECT_EQ(pcpc_item_get_ifacenr(v6), 7);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip6(sk), 7);
  EXPECT_EQ(pcpcsock_clr_ifacenr_for_ip4(sk), 0);
  EXPECT_EQ(pcpc_item_get_ifacenr(v4), -1);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip4(sk), -1);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip6(sk), 7);
  EXPECT_EQ(pcpcsock_clr_ifacenr(sk), 0);
  EXPECT_EQ(pcpc_item_get_ifacenr(v6), -1);
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip6(sk), -1);
}

TEST_F(Settings, NegativeInterfaceNumbersAreRefusedOnceEach) {
  ASSERT_EQ(pcpcsock_set_ifacenr(sk, 2), 0);
  zvtest::LogCapture log;
  EXPECT_EQ(pcpcsock_set_ifacenr_for_ip4(sk, -1), -1);
  EXPECT_EQ(pcpcsock_set_ifacenr_for_ip6(sk, -1), -1);
  EXPECT_EQ(pcpcsock_set_ifacenr(sk, -2), -1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"pcpcsock_set_ifacenr_for_ip4: svc: ifacenr < 0",
                                                   "pcpcsock_set_ifacenr_for_ip6: svc: ifacenr < 0",
                                                   "pcpcsock_set_ifacenr: svc: ifacenr < 0"}));
  EXPECT_EQ(pcpcsock_get_ifacenr_for_ip4(sk), 2) << "nothing changed";
  EXPECT_EQ(pcpc_item_get_ifacenr(v6), 2);
}

TEST_F(Settings, InterfaceAddressUse) {
  EXPECT_EQ(pcpcsock_use_ifaceaddr_for_ip6(sk, 1), 0);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v6), 1);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v4), 0);
  EXPECT_EQ(pcpcsock_ifaceaddr_used_for_ip6(sk), 1);
  EXPECT_EQ(pcpcsock_ifaceaddr_used_for_ip4(sk), 0);
  EXPECT_EQ(pcpcsock_use_ifaceaddr(sk, 1), 0);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v4), 1);
  EXPECT_EQ(pcpcsock_ifaceaddr_used_for_ip4(sk), 1);
  // Bit 0 decides, for the attachment as for its items.
  EXPECT_EQ(pcpcsock_use_ifaceaddr(sk, 2), 0);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v4), 0);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(v6), 0);
  EXPECT_EQ(pcpcsock_ifaceaddr_used_for_ip4(sk), 0);
  EXPECT_EQ(pcpcsock_ifaceaddr_used_for_ip6(sk), 0);
}

TEST_F(Settings, GroupTypeAndUserDataReachBothItems) {
  pcpc_group *group = pcpc_get_group("nas");
  int data = 0;
  pcpcsock_set_group(sk, group);
  pcpcsock_set_itemtype(sk, PCPITEMTYPE_VPN);
  EXPECT_EQ(pcpcsock_item_set_userdata(sk, &data), 0);
  EXPECT_EQ(pcpcsock_get_group(sk), group);
  EXPECT_EQ(pcpcsock_get_itemtype(sk), PCPITEMTYPE_VPN);
  EXPECT_EQ(pcpcsock_item_get_userdata(sk), &data);
  for (pcpitem *item : {v4, v6}) {
    EXPECT_EQ(item->group, group);
    EXPECT_EQ(pcpc_item_get_itemtype(item), PCPITEMTYPE_VPN);
    EXPECT_EQ(pcpc_item_get_userdata(item), &data);
  }
  // A change set of the group treats the attachment's items as its own.
  pcpc_begin_change(group);
  pcpc_commit_change(group);
  next_turn();
  EXPECT_EQ(pcpcsock_get_v4_item(sk), nullptr);
  EXPECT_EQ(pcpcsock_get_v6_item(sk), nullptr);
  EXPECT_EQ(pcpcsock_exists(sk), 1);
}

// libpcp_exit frees the groups while attachments live on: they forget
// theirs, so that a later library start gives new items no freed group.
TEST_F(Settings, GroupsFreedByTheExitAreForgotten) {
  pcpcsock_set_group(sk, pcpc_get_group("nas"));
  libpcp_exit();
  next_turn();  // the items' deferred deletions
  EXPECT_EQ(pcpcsock_get_group(sk), nullptr);
  EXPECT_EQ(pcpcsock_exists(sk), 1) << "the attachment outlives the library's exit";
  EXPECT_EQ(pcpcsock_get_v4_item(sk), nullptr);
  init("netlink 192.0.2.10\n");
  pcpitem *item = pcpcsock_get_v4_item(sk);
  ASSERT_NE(item, nullptr) << "the next start's load gives the attachment its item again";
  EXPECT_EQ(item->group, nullptr);
}

}  // namespace
}  // namespace zvcsock
