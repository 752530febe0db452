// Command 3 (PEER) byte for byte, and the labels of both commands as the
// generic-netlink client reports them with an error the kernel returns.
#include <linux/netlink.h>

#include "netlink/nl_send.h"
#include "nl_support.h"

namespace {

using namespace zvnl;
using zvitems::addr;

std::vector<attr> operator+(std::vector<attr> a, const std::vector<attr> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

pcpitem *tcp_peer(pcpc_ctx *ctx, const char *internal = nullptr, uint32_t flags = 0) {
  inaddr in{}, re = addr("198.51.100.20");
  if (internal != nullptr) in = addr(internal);
  pcpitem *item = pcpc_peer_alloc(ctx, 6, internal != nullptr ? &in : nullptr, 5060, nullptr, 0, &re, 5061, 3600, flags,
                                  zvitems::status_cb, zvitems::changed_cb, zvitems::deleted_cb);
  if (item != nullptr) pcpc_item_set_nonce(item, 0x11111111, 0x22222222, 0x33333333);
  return item;
}

std::vector<attr> common(const pcpitem *item, uint32_t lifetime, uint16_t suggested) {
  return {host<uint32_t>(1, lifetime),
          raw(2, of(item->ctx->local_addr)),
          raw(5, of_nonce(item)),
          host<uint8_t>(6, 6),
          port(7, 5060),
          port(8, suggested),
          raw(9, of((*pcpc_item_wanted_eaddr(item))))};
}
std::vector<attr> remote() {
  return {port(10, 5061), raw(11, of(zvitems::paddr("198.51.100.20")))};
}

struct peer_case {
  const char *name;
  uint32_t lifetime;
  std::function<pcpitem *(pcpc_ctx *)> make;
  std::function<std::vector<attr>(const pcpitem *, uint32_t)> expected;
};

const peer_case PEER_CASES[] = {
    {"plain", 3600, [](pcpc_ctx *c) { return tcp_peer(c); },
     [](const pcpitem *i, uint32_t l) { return common(i, l, 0) + remote(); }},
    {"wanted_external", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i = tcp_peer(c);
       inaddr e = addr("198.51.100.1");
       pcpc_item_set_wanted_external(i, &e, 7000);
       return i;
     },
     [](const pcpitem *i, uint32_t l) { return common(i, l, 7000) + remote(); }},
    {"deletion", 0,
     [](pcpc_ctx *c) {
       pcpitem *i = tcp_peer(c, nullptr, PCPC_CFG_PREFER_FAILURE);
       pcpc_item_set_wanted_external(i, nullptr, 7000);
       return i;
     },
     [](const pcpitem *i, uint32_t l) { return common(i, l, 0) + remote(); }},
    {"everything_in_order", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i =
           tcp_peer(c, "192.168.1.60", PCPC_CFG_PREFER_FAILURE | PCPC_CFG_ONLY_LOCAL | PCPC_CFG_IGNORE_PROXY_ERRORS);
       pcpc_item_set_desc(i, "sip", 0);
       pcpc_item_set_ifacenr(i, 4);
       pcpc_item_use_ifaceaddr(i, 1);
       pcpc_item_set_itemtype(i, static_cast<pcpitemtype>(2));
       pcpc_item_set_uniqid(i, 0xabcdef);
       return i;
     },
     [](const pcpitem *i, uint32_t l) {
       return common(i, l, 0) + std::vector<attr>{raw(15, of(i->iaddr)), flag(14)} + remote() +
              std::vector<attr>{raw(17, {'s', 'i', 'p'}),
                                host<uint16_t>(12, 4),
                                flag(13),
                                host<uint8_t>(18, 2),
                                host<uint32_t>(21, 0xabcdef),
                                flag(22),
                                flag(23)};
     }},
};

void PrintTo(const peer_case &c, std::ostream *os) {
  *os << c.name;
}

class PeerCommand : public NlThreadTest, public testing::WithParamInterface<peer_case> {};

TEST_P(PeerCommand, AttributesInOrder) {
  on_thread([&] {
    const peer_case &c = GetParam();
    pcpitem *item = c.make(v4);
    ASSERT_NE(item, nullptr);
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_peer(item, c.lifetime), 0);
    bytes msg = next_request();
    ASSERT_GE(msg.size(), 20u);
    EXPECT_EQ(msg[16], 3);  // PEER
    EXPECT_EQ(msg[17], 1);
    bytes want = encode(c.expected(item, c.lifetime));
    bytes got = attributes_of(msg, 0);
    EXPECT_EQ(types_of(got), types_of(want));
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerCommand, testing::ValuesIn(PEER_CASES),
                         [](const auto &tp) { return std::string(tp.param.name); });

// PEER commands carry no filters, port set or prefix length, whatever the
// item holds.
TEST_F(NlThreadTest, PeerCommandCarriesNoMapAttributes) {
  on_thread([&] {
    pcpitem *item = tcp_peer(v4);
    pcpc_item_extra_make(item, "test")->portset_wanted = 4;
    item->iprefixlen = 120;
    item->filter_version_wanted = 3;
    ASSERT_EQ(libpcp_nl_send_peer(item, 3600), 0);
    EXPECT_EQ(types_of(attributes_of(next_request(), 0)), (std::vector<uint16_t>{1, 2, 5, 6, 7, 8, 9, 10, 11}));
  });
}

// An error the kernel returns for a command names it by its label.
class CommandLabel : public NlThreadTest {
 protected:
  void SetUp() override {
    NlThreadTest::SetUp();
    standin->set_responder([](const zvtest::NlStandin::request &req) {
      std::vector<std::vector<uint8_t>> out;
      if (req.bytes.size() < 17 || req.bytes[16] == 1) return out;  // ANNOUNCE: acknowledged
      std::vector<uint8_t> err(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
      nlmsghdr h{};
      h.nlmsg_len = static_cast<uint32_t>(err.size());
      h.nlmsg_type = NLMSG_ERROR;
      std::memcpy(err.data(), &h, sizeof h);
      nlmsgerr e{};
      e.error = -EINVAL;
      std::memcpy(&e.msg, req.bytes.data(), sizeof e.msg);
      std::memcpy(err.data() + NLMSG_HDRLEN, &e, sizeof e);
      out.push_back(err);
      return out;
    });
  }
  // Runs the loop until the log has the line.
  static bool wait_for(const zvtest::LogCapture &log, const std::string &line) {
    for (int i = 0; i < 200 && !log.has(line); i++) zvrt_loop_wait(10);
    return log.has(line);
  }
};

TEST_F(CommandLabel, MapShowsTheWantedEndpointAlsoForADeletion) {
  on_thread([&] {
    inaddr in = addr("192.168.1.50"), e = addr("198.51.100.7");
    pcpitem *item =
        pcpc_map_alloc(v4, 17, &in, 5000, &e, 6000, 3600, 0, zvitems::status_cb, nullptr, zvitems::deleted_cb);
    ASSERT_NE(item, nullptr);
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_map(item, 0), 0);
    EXPECT_TRUE(wait_for(log, "genetlink: MAP [192.168.1.50]:5000 ([198.51.100.7]:6000): Invalid argument"))
        << testing::PrintToString(log.lines());
  });
}

TEST_F(CommandLabel, PeerShowsAllThreeEndpoints) {
  on_thread([&] {
    pcpitem *item = tcp_peer(v4, "192.168.1.60");
    item->eport = htons(7100);  // assigned earlier, no wanted port
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_peer(item, 3600), 0);
    const std::string eaddr = pcpaddr2str(pcpc_item_wanted_eaddr(item));
    EXPECT_TRUE(wait_for(
        log, "genetlink: PEER [192.168.1.60]:5060 ([" + eaddr + "]:7100) [198.51.100.20]:5061: Invalid argument"))
        << testing::PrintToString(log.lines());
  });
}

}  // namespace
