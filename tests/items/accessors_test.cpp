// The accessors of an item.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "items/items_support.h"
#include "netlink/nl.h"
#include "support/zvtest.h"
#include "udp/udp.h"

namespace {

using namespace zvitems;

class Accessors : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    inaddr in = addr("10.0.0.7"), ext = addr("203.0.113.9");
    item = pcpc_map_alloc(nullptr, 6, &in, 8000, &ext, 9000, 120, 5, status_cb, nullptr, deleted_cb);
    ASSERT_NE(item, nullptr);
    inaddr r = addr("198.51.100.3");
    peer_item = pcpc_peer_alloc(nullptr, 17, &in, 7000, nullptr, 0, &r, 53, 60, 0, status_cb, nullptr, deleted_cb);
    ASSERT_NE(peer_item, nullptr);
  }
  pcpitem *item = nullptr;
  pcpitem *peer_item = nullptr;
};

TEST_F(Accessors, KindProtocolLifetimeFlags) {
  EXPECT_EQ(pcpc_item_is_map(item), 1);
  EXPECT_EQ(pcpc_item_is_peer(item), 0);
  EXPECT_EQ(pcpc_item_is_map(peer_item), 0);
  EXPECT_EQ(pcpc_item_is_peer(peer_item), 1);
  EXPECT_EQ(pcpc_item_get_protocol(item), 6);
  EXPECT_EQ(pcpc_item_get_wanted_lifetime(item), 120u);
  EXPECT_EQ(pcpc_item_get_flags(item), 5u);
  EXPECT_EQ(pcpc_item_proxy_error_ignored(item), 0);
  item->proxy_error_ignored = 1;
  EXPECT_EQ(pcpc_item_proxy_error_ignored(item), 1);
}

TEST_F(Accessors, PlainValues) {
  EXPECT_EQ(pcpc_item_get_itemtype(item), PCPITEMTYPE_PCP);
  pcpc_item_set_itemtype(item, PCPITEMTYPE_LETSENCRYPT);
  EXPECT_EQ(pcpc_item_get_itemtype(item), PCPITEMTYPE_LETSENCRYPT);
  int data;
  EXPECT_EQ(pcpc_item_get_userdata(item), nullptr);
  pcpc_item_set_userdata(item, &data);
  EXPECT_EQ(pcpc_item_get_userdata(item), &data);
  pcpc_item_set_uniqid(item, 0xDEADBEEF);
  EXPECT_EQ(pcpc_item_get_uniqid(item), 0xDEADBEEFu);
  pcpc_item_set_nonce(item, 1, 2, 3);
  EXPECT_EQ(item->nonce[0], 1u);
  EXPECT_EQ(item->nonce[1], 2u);
  EXPECT_EQ(item->nonce[2], 3u);
  pcpc_item_set_sockref(item, &data);
  EXPECT_EQ(pcpc_item_get_sockref(item), &data);
}

TEST_F(Accessors, Description) {
  EXPECT_STREQ(pcpc_item_get_desc(item), "<no desc>");
  ASSERT_EQ(pcpc_item_set_desc(item, "webcam", 0), 0);
  EXPECT_STREQ(pcpc_item_get_desc(item), "webcam");
  EXPECT_EQ(pcpc_extra(item).desclen, 6);
  // The same text again keeps the stored block.
  const char *block = pcpc_extra(item).desc;
  ASSERT_EQ(pcpc_item_set_desc(item, "webcam", 0), 0);
  EXPECT_EQ(pcpc_extra(item).desc, block);
  // The stored text given again with a shorter length changes nothing
  // either; another text with a shorter length keeps its first letters.
  ASSERT_EQ(pcpc_item_set_desc(item, "webcam", 3), 0);
  EXPECT_EQ(pcpc_extra(item).desc, block);
  ASSERT_EQ(pcpc_item_set_desc(item, "camera", 3), 0);
  EXPECT_STREQ(pcpc_extra(item).desc, "cam");
  EXPECT_EQ(pcpc_extra(item).desclen, 3);
  // An empty text or none removes it.
  ASSERT_EQ(pcpc_item_set_desc(item, "", 5), 0);
  EXPECT_EQ(pcpc_extra(item).desc, nullptr);
  EXPECT_EQ(pcpc_extra(item).desclen, 0);
  ASSERT_EQ(pcpc_item_set_desc(item, "x", 0), 0);
  ASSERT_EQ(pcpc_item_set_desc(item, nullptr, 0), 0);
  EXPECT_STREQ(pcpc_item_get_desc(item), "<no desc>");
}

TEST_F(Accessors, DescriptionLengthBeyondTheTextCopiesOnlyTheText) {
  // Six letters at the very end of a block: a read of 100 bytes would run
  // past it.
  auto *block = static_cast<char *>(zv_malloc(7));
  std::memcpy(block, "camera", 7);
  ASSERT_EQ(pcpc_item_set_desc(item, block, 100), 0);
  zv_free(block);
  EXPECT_STREQ(pcpc_extra(item).desc, "camera");
  EXPECT_EQ(pcpc_extra(item).desclen, 6);
}

TEST_F(Accessors, DescriptionAbove65535BytesIsRefused) {
  ASSERT_EQ(pcpc_item_set_desc(item, "keep", 0), 0);
  std::string big(65536, 'd');
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_item_set_desc(item, big.c_str(), 0), -1);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_STREQ(pcpc_extra(item).desc, "keep");
  big.pop_back();
  EXPECT_EQ(pcpc_item_set_desc(item, big.c_str(), 0), 0);
  EXPECT_EQ(pcpc_extra(item).desclen, 65535);
  // A length that cuts the text below the limit is fine.
  big.push_back('d');
  EXPECT_EQ(pcpc_item_set_desc(item, big.c_str(), 10), 0);
  EXPECT_EQ(pcpc_extra(item).desclen, 10);
}

TEST_F(Accessors, DescriptionWithoutMemoryKeepsTheOldOne) {
  ASSERT_EQ(pcpc_item_set_desc(item, "old", 0), 0);
  zvtest::LogCapture log;
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(pcpc_item_set_desc(item, "new", 0), -1);
  zvrt_alloc_fail_nth(0);
  EXPECT_STREQ(pcpc_extra(item).desc, "old");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Accessors, ClientAddress) {
  inaddr out{};
  pcpc_item_get_caddr(item, &out);
  EXPECT_EQ(out.family, 10);  // 16 zero bytes before it is set
  inaddr v6addr = addr("2001:db8::1");
  {
    zvtest::LogCapture log;
    pcpc_item_extra_make(item, "test")->caddr.b[0] = 1;
    EXPECT_EQ(pcpc_item_set_caddr(item, &v6addr), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"pcpc_item_set_caddr: family mismatch"});
    EXPECT_EQ(text(pcpc_extra(item).caddr), "[::]");
    EXPECT_EQ(pcpc_extra(item).caddr_set, 0);
  }
  EXPECT_EQ(pcpc_item_set_caddr(item, nullptr), 0);
  EXPECT_EQ(pcpc_extra(item).caddr_set, 1);
  EXPECT_EQ(text(pcpc_extra(item).caddr), "[0.0.0.0]");
  inaddr c = addr("10.0.0.99");
  EXPECT_EQ(pcpc_item_set_caddr(item, &c), 0);
  pcpc_item_get_caddr(item, &out);
  EXPECT_STREQ(csock_inaddr2str(&out, 0), "10.0.0.99");
  pcpc_item_get_caddr(item, nullptr);
}

TEST_F(Accessors, WantedExternal) {
  inaddr v6addr = addr("2001:db8::9");
  EXPECT_EQ(pcpc_item_set_wanted_external(item, &v6addr, 4444), 0);
  EXPECT_EQ(text((*pcpc_item_wanted_eaddr(item))), "[2001:db8::9]");
  EXPECT_EQ(item->wanted_eport, htons(4444));
  EXPECT_EQ(pcpc_item_set_wanted_external(item, nullptr, 5555), 0);
  EXPECT_EQ(text((*pcpc_item_wanted_eaddr(item))), "[2001:db8::9]");
  inaddr out{};
  uint16_t port = 0;
  pcpc_item_get_wanted_external(item, &out, &port);
  EXPECT_STREQ(csock_inaddr2str(&out, 0), "2001:db8::9");
  EXPECT_EQ(port, 5555);
  pcpc_item_get_wanted_external(item, nullptr, nullptr);
}

TEST_F(Accessors, EndpointsAndInfoByState) {
  inaddr out{};
  uint16_t port = 0;
  pcpc_item_get_internal(item, &out, &port);
  EXPECT_STREQ(csock_inaddr2str(&out, 0), "10.0.0.7");
  EXPECT_EQ(port, 8000);
  struct {
    uint32_t state;
    int result;
  } rows[] = {{PCPC_STATE_ALLOCATED, -1}, {PCPC_STATE_ACTIVATING, -1}, {PCPC_STATE_ACTIVE, 0},
              {PCPC_STATE_RENEWING, 0},   {PCPC_STATE_ERRORCHECK, -1}, {PCPC_STATE_DEACTIVATING, -1}};
  item->result_code = 8;
  for (const auto &r : rows) {
    item->state = static_cast<uint8_t>(r.state);
    inaddr ext{};
    uint16_t eport = 0;
    EXPECT_EQ(pcpc_item_get_external(item, &ext, &eport), r.result) << r.state;
    EXPECT_STREQ(csock_inaddr2str(&ext, 0), "203.0.113.9");
    EXPECT_EQ(eport, 9000);
    uint8_t code = 0;
    uint32_t lifetime = 0;
    EXPECT_EQ(pcpc_item_get_info(item, &code, &lifetime, &ext, &eport), r.result) << r.state;
    EXPECT_EQ(code, 8);
    EXPECT_EQ(lifetime, 120u);
    EXPECT_EQ(pcpc_item_get_info(item, nullptr, nullptr, nullptr, nullptr), r.result);
  }
  item->state = PCPC_STATE_ALLOCATED;
}

TEST_F(Accessors, RemoteOnlyForPeer) {
  inaddr out = addr("1.2.3.4");
  uint16_t port = 77;
  EXPECT_EQ(pcpc_item_get_remote(item, &out, &port), -1);
  EXPECT_STREQ(csock_inaddr2str(&out, 0), "1.2.3.4");
  EXPECT_EQ(port, 77);
  EXPECT_EQ(pcpc_item_get_remote(peer_item, &out, &port), 0);
  EXPECT_STREQ(csock_inaddr2str(&out, 0), "198.51.100.3");
  EXPECT_EQ(port, 53);
}

TEST_F(Accessors, InterfaceCallsAreUselessOnSocketContexts) {
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_item_set_ifacenr(item, 3), -1);
  EXPECT_EQ(pcpc_item_clr_ifacenr(item), -1);
  EXPECT_EQ(pcpc_item_use_ifaceaddr(item, 1), -1);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"pcpc_item_set_ifacenr: ifacenr useless", "pcpc_item_clr_ifacenr: useless call",
                                      "pcpc_item_set_use_ifaceaddr: call useless"}));
  EXPECT_EQ(item->ifaceflags, 0);
  EXPECT_EQ(pcpc_item_get_ifacenr(item), -1);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(item), 0);
}

TEST_F(Accessors, InterfaceOnNetlinkContexts) {
  // The item's context looks like a netlink one for this test.
  v4->transport->ops = &pcpc_nl_ops;
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_item_get_ifacenr(item), -1);
  EXPECT_EQ(pcpc_item_set_ifacenr(item, -1), -1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"pcpc_item_set_ifacenr: ifacenr < 0"});
  EXPECT_EQ(pcpc_item_set_ifacenr(item, 7), 0);
  EXPECT_EQ(pcpc_item_get_ifacenr(item), 7);
  EXPECT_EQ(pcpc_item_clr_ifacenr(item), 0);
  EXPECT_EQ(pcpc_item_get_ifacenr(item), -1);
  EXPECT_EQ(pcpc_item_use_ifaceaddr(item, 1), 0);
  EXPECT_EQ(pcpc_item_ifaceaddr_used(item), 1);
  EXPECT_EQ(pcpc_item_use_ifaceaddr(item, 2), 0);  // only bit 0 counts
  EXPECT_EQ(pcpc_item_ifaceaddr_used(item), 0);
  v4->transport->ops = &pcpc_udp_ops;
}

}  // namespace
