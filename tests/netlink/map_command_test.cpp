// Command 2 (MAP) byte for byte: every attribute under its condition and
// in its place, the filters nest with its versions, the port set nest, the
// prefix length, and messages at and beyond the 1044-byte limit.
#include "netlink/nl_send.h"
#include "nl_support.h"

namespace {

using namespace zvnl;
using zvitems::addr;

constexpr uint16_t IPORT = 5000;

pcpitem *udp_map(pcpc_ctx *ctx, const char *internal = nullptr, uint32_t flags = 0) {
  inaddr in{};
  if (internal != nullptr) in = addr(internal);
  pcpitem *item = pcpc_map_alloc(ctx, 17, internal != nullptr ? &in : nullptr, IPORT, nullptr, 0, 3600, flags,
                                 zvitems::status_cb, zvitems::changed_cb, zvitems::deleted_cb);
  if (item != nullptr) pcpc_item_set_nonce(item, 0x01020304, 0x05060708, 0x090a0b0c);
  return item;
}

// Attributes 1, 2 and 5 to 9 of a MAP command of the item.
std::vector<attr> leading(const pcpitem *item, uint32_t lifetime, uint16_t suggested) {
  return {host<uint32_t>(1, lifetime),
          raw(2, of(item->ctx->local_addr)),
          raw(5, of_nonce(item)),
          host<uint8_t>(6, item->protocol),
          port(7, ntohs(item->iport)),
          port(8, suggested),
          raw(9, of((*pcpc_item_wanted_eaddr(item))))};
}

std::vector<attr> operator+(std::vector<attr> a, const std::vector<attr> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct map_case {
  const char *name;
  uint32_t lifetime;
  std::function<pcpitem *(pcpc_ctx *)> make;
  std::function<std::vector<attr>(const pcpitem *, uint32_t)> expected;
};

const map_case MAP_CASES[] = {
    {"no_options", 3600, [](pcpc_ctx *c) { return udp_map(c); },
     [](const pcpitem *i, uint32_t l) { return leading(i, l, 0); }},
    {"wanted_external_port", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i = udp_map(c);
       inaddr e = addr("198.51.100.7");
       pcpc_item_set_wanted_external(i, &e, 6000);
       return i;
     },
     [](const pcpitem *i, uint32_t l) { return leading(i, l, 6000); }},
    {"assigned_port_without_wanted_one", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i = udp_map(c);
       i->eport = htons(7000);
       return i;
     },
     [](const pcpitem *i, uint32_t l) { return leading(i, l, 7000); }},
    {"deletion_suggests_port_0", 0,
     [](pcpc_ctx *c) {
       pcpitem *i = udp_map(c, nullptr, PCPC_CFG_PREFER_FAILURE);
       pcpc_item_set_wanted_external(i, nullptr, 6000);
       inaddr r = addr("203.0.113.9");
       pcpc_map_add_filter(i, 80, &r, 32);
       return i;
     },
     // No 14 and no filters for a deletion.
     [](const pcpitem *i, uint32_t l) { return leading(i, l, 0); }},
    {"third_party", 3600, [](pcpc_ctx *c) { return udp_map(c, "192.168.1.50"); },
     [](const pcpitem *i, uint32_t l) { return leading(i, l, 0) + std::vector<attr>{raw(15, of(i->iaddr))}; }},
    {"prefer_failure", 3600, [](pcpc_ctx *c) { return udp_map(c, nullptr, PCPC_CFG_PREFER_FAILURE); },
     [](const pcpitem *i, uint32_t l) { return leading(i, l, 0) + std::vector<attr>{flag(14)}; }},
    {"description", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i = udp_map(c);
       pcpc_item_set_desc(i, "hello", 0);
       return i;
     },
     [](const pcpitem *i, uint32_t l) {
       return leading(i, l, 0) + std::vector<attr>{raw(17, {'h', 'e', 'l', 'l', 'o'})};
     }},
    {"interface", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i = udp_map(c);
       pcpc_item_set_ifacenr(i, 7);
       pcpc_item_use_ifaceaddr(i, 1);
       return i;
     },
     [](const pcpitem *i, uint32_t l) {
       return leading(i, l, 0) + std::vector<attr>{host<uint16_t>(12, 7), flag(13)};
     }},
    {"itemtype_and_uniqid", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i = udp_map(c);
       pcpc_item_set_itemtype(i, static_cast<pcpitemtype>(3));
       pcpc_item_set_uniqid(i, 0x01020304);
       return i;
     },
     [](const pcpitem *i, uint32_t l) {
       return leading(i, l, 0) + std::vector<attr>{host<uint8_t>(18, 3), host<uint32_t>(21, 0x01020304)};
     }},
    {"only_local_and_ignore_proxy_errors", 3600,
     [](pcpc_ctx *c) { return udp_map(c, nullptr, PCPC_CFG_ONLY_LOCAL | PCPC_CFG_IGNORE_PROXY_ERRORS); },
     [](const pcpitem *i, uint32_t l) {
       return leading(i, l, 0) + std::vector<attr>{flag(22), flag(23)};
     }},
    {"port_set_with_parity", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i = udp_map(c);
       pcpc_map_set_portrange(i, 10, 1);
       return i;
     },
     [](const pcpitem *i, uint32_t l) {
       return leading(i, l, 0) + std::vector<attr>{nest(19, {host<uint16_t>(1, 10), port(2, IPORT), flag(3)})};
     }},
    {"port_set_without_parity_also_for_deletion", 0,
     [](pcpc_ctx *c) {
       pcpitem *i = udp_map(c);
       pcpc_map_set_portrange(i, 4, 0);
       return i;
     },
     [](const pcpitem *i, uint32_t l) {
       return leading(i, l, 0) + std::vector<attr>{nest(19, {host<uint16_t>(1, 4), port(2, IPORT)})};
     }},
    {"prefix", 3600,
     [](pcpc_ctx *c) {
       inaddr in = addr("192.168.1.0");
       return pcpc_map_alloc_prefix(c, &in, 24, 3600, 0, zvitems::status_cb, nullptr, zvitems::deleted_cb);
     },
     [](const pcpitem *i, uint32_t l) {
       return leading(i, l, 0) + std::vector<attr>{raw(15, of(i->iaddr)), host<uint8_t>(20, 120)};
     }},
    // Every attribute at once: the order of the groups.
    {"everything_in_order", 3600,
     [](pcpc_ctx *c) {
       pcpitem *i =
           udp_map(c, "192.168.1.50", PCPC_CFG_PREFER_FAILURE | PCPC_CFG_ONLY_LOCAL | PCPC_CFG_IGNORE_PROXY_ERRORS);
       inaddr r = addr("203.0.113.0");
       pcpc_map_add_filter(i, 443, &r, 24);
       pcpc_map_set_portrange(i, 2, 0);
       pcpc_item_set_desc(i, "abcd", 0);
       pcpc_item_set_ifacenr(i, 2);
       pcpc_item_use_ifaceaddr(i, 1);
       pcpc_item_set_itemtype(i, static_cast<pcpitemtype>(5));
       pcpc_item_set_uniqid(i, 99);
       i->iprefixlen =
           120;  // a prefix length together with ports is no item the API makes; the order holds all the same
       return i;
     },
     [](const pcpitem *i, uint32_t l) {
       return leading(i, l, 0) +
              std::vector<attr>{
                  raw(15, of(i->iaddr)),
                  flag(14),
                  nest(16, {nest(1, {host<uint8_t>(1, 120), port(2, 443), raw(3, of(zvitems::paddr("203.0.113.0")))})}),
                  nest(19, {host<uint16_t>(1, 2), port(2, IPORT)}),
                  raw(17, {'a', 'b', 'c', 'd'}),
                  host<uint16_t>(12, 2),
                  flag(13),
                  host<uint8_t>(18, 5),
                  host<uint32_t>(21, 99),
                  flag(22),
                  flag(23),
                  host<uint8_t>(20, 120)};
     }},
};

void PrintTo(const map_case &c, std::ostream *os) {
  *os << c.name;
}

class MapCommand : public NlThreadTest, public testing::WithParamInterface<map_case> {};

TEST_P(MapCommand, AttributesInOrder) {
  on_thread([&] {
    const map_case &c = GetParam();
    pcpitem *item = c.make(v4);
    ASSERT_NE(item, nullptr);
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_map(item, c.lifetime), 0);
    bytes msg = next_request();
    ASSERT_GE(msg.size(), 20u);
    EXPECT_EQ(msg_len(msg), msg.size());
    uint16_t type, flags;
    std::memcpy(&type, &msg[4], 2);
    std::memcpy(&flags, &msg[6], 2);
    EXPECT_EQ(type, standin->family().id);
    EXPECT_EQ(flags, NLM_F_REQUEST);
    EXPECT_EQ(msg[16], 2);  // MAP
    EXPECT_EQ(msg[17], 1);  // version
    EXPECT_EQ(msg[18], 0);
    EXPECT_EQ(msg[19], 0);
    bytes got = attributes_of(msg, standin->family().hdrsize);
    bytes want = encode(c.expected(item, c.lifetime));
    EXPECT_EQ(types_of(got), types_of(want));
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    // Every attribute lies within the message, also a nest that ends it
    // (the kernel refuses a command whose last attribute runs past its end).
    for (size_t at = 20; at + 4 <= msg.size();) {
      uint16_t len;
      std::memcpy(&len, &msg[at], 2);
      ASSERT_GE(len, 4u);
      EXPECT_LE(at + len, msg.size()) << "attribute at " << at;
      at += (len + 3u) & ~3u;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, MapCommand, testing::ValuesIn(MAP_CASES),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The filters nest and the three versions.
struct filter_case {
  const char *name;
  uint32_t installed;  // filter_version_installed before the command (-1: the wanted version)
  int filters;         // filters of the item (IPv4 /32 to 203.0.113.1, .2, ...; port 1000 + n)
  bool delete_all;     // pcpc_map_delete_all_filter after adding them
  uint32_t lifetime;
  bool clearing;     // expected: the clearing entry first
  int entries;       // expected: filter entries after it (-1: no attribute 16)
  bool sent_update;  // expected: filter_version_sent became the wanted version
};

const filter_case FILTER_CASES[] = {
    {"first_set", 0, 2, false, 3600, false, 2, true},
    {"installed_is_wanted", UINT32_MAX, 2, false, 3600, false, -1, false},
    {"changed_set_is_cleared_first", 1, 3, false, 3600, true, 3, true},
    {"all_deleted_after_install", 1, 2, true, 3600, true, 0, true},
    {"never_installed_and_none", 0, 2, true, 3600, false, -1, false},
    {"deletion_carries_none", 0, 2, false, 0, false, -1, false},
};

void PrintTo(const filter_case &c, std::ostream *os) {
  *os << c.name;
}

class MapFilters : public NlThreadTest, public testing::WithParamInterface<filter_case> {};

TEST_P(MapFilters, NestAndVersions) {
  on_thread([&] {
    const filter_case &c = GetParam();
    pcpitem *item = udp_map(v4);
    ASSERT_NE(item, nullptr);
    for (int n = 1; n <= c.filters; n++) {
      inaddr r = addr(("203.0.113." + std::to_string(n)).c_str());
      ASSERT_EQ(pcpc_map_add_filter(item, static_cast<uint16_t>(1000 + n), &r, 32), 0);
    }
    if (c.delete_all) pcpc_map_delete_all_filter(item);
    item->filter_version_installed = c.installed == UINT32_MAX ? item->filter_version_wanted : c.installed;
    const uint32_t sent_before = item->filter_version_sent = 77;
    ASSERT_EQ(libpcp_nl_send_map(item, c.lifetime), 0);
    bytes got = attributes_of(next_request(), standin->family().hdrsize);

    std::vector<attr> want = leading(item, c.lifetime, 0);
    if (c.entries >= 0) {
      std::vector<attr> entries;
      uint16_t position = 1;
      if (c.clearing) entries.push_back(nest(position++, {host<uint8_t>(1, 0)}));
      for (int n = 1; n <= c.entries; n++)
        entries.push_back(nest(position++, {host<uint8_t>(1, 128), port(2, static_cast<uint16_t>(1000 + n)),
                                            raw(3, of(zvitems::paddr(("203.0.113." + std::to_string(n)).c_str())))}));
      want.push_back(nest(16, entries));
    }
    EXPECT_EQ(got, encode(want));
    EXPECT_EQ(item->filter_version_sent, c.sent_update ? item->filter_version_wanted : sent_before);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, MapFilters, testing::ValuesIn(FILTER_CASES),
                         [](const auto &tp) { return std::string(tp.param.name); });

// Sizes: 20 header, 8 + 20 (1, 2), 16 + 8 + 8 + 8 + 20 (5 to 9) = 108
// before the optional attributes of a plain item.
constexpr size_t PLAIN_LEN = 108;

TEST_F(NlThreadTest, DescriptionThatFillsTheMessageExactly) {
  on_thread([&] {
    pcpitem *item = udp_map(v4);
    const std::string desc(LIBPCP_NL_MSG_MAX - PLAIN_LEN - 4, 'd');  // ends at 1044, no padding
    ASSERT_EQ(pcpc_item_set_desc(item, desc.c_str(), 0), 0);
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_map(item, 3600), 0);
    bytes msg = next_request();
    EXPECT_EQ(msg.size(), LIBPCP_NL_MSG_MAX);
    EXPECT_EQ(msg_len(msg), LIBPCP_NL_MSG_MAX);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(attributes_of(msg, 0),
              encode(leading(item, 3600, 0) + std::vector<attr>{raw(17, bytes(desc.begin(), desc.end()))}));
  });
}

TEST_F(NlThreadTest, DescriptionOneByteTooLongIsCutAndLoggedOnce) {
  on_thread([&] {
    pcpitem *item = udp_map(v4);
    const std::string desc(LIBPCP_NL_MSG_MAX - PLAIN_LEN - 4 + 1, 'd');
    ASSERT_EQ(pcpc_item_set_desc(item, desc.c_str(), 0), 0);
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_map(item, 3600), 0);
    bytes msg = next_request();
    EXPECT_EQ(msg.size(), LIBPCP_NL_MSG_MAX);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"libpcp_nl_send_map: " + std::string(pcpc_item_name(item)) +
                                                    ": command cut to 1044 bytes: 0 of 0 filters, 932 of 933 "
                                                    "description bytes"});
  });
}

// With attributes after the description, it leaves them their room,
// padding included, and is not cut inside a UTF-8 sequence.
TEST_F(NlThreadTest, CutDescriptionLeavesTheLaterAttributesTheirRoom) {
  on_thread([&] {
    pcpitem *item = udp_map(v4, nullptr, PCPC_CFG_IGNORE_PROXY_ERRORS);
    pcpc_item_set_uniqid(item, 5);
    pcpc_map_set_portrange(item, 3, 0);
    std::string desc;
    while (desc.size() < 1200) desc += "\xe2\x82\xac";  // the euro sign, 3 bytes
    ASSERT_EQ(pcpc_item_set_desc(item, desc.c_str(), 0), 0);
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_map(item, 3600), 0);
    bytes msg = next_request();
    // 108, 20 (19), then 4 + d (17) padded, and 8 (21) + 4 (23) must fit:
    // d = 900, 300 whole characters.
    EXPECT_EQ(attributes_of(msg, 0),
              encode(leading(item, 3600, 0) + std::vector<attr>{nest(19, {host<uint16_t>(1, 3), port(2, IPORT)}),
                                                                raw(17, bytes(desc.begin(), desc.begin() + 900)),
                                                                host<uint32_t>(21, 5), flag(23)}));
    EXPECT_EQ(msg.size(), LIBPCP_NL_MSG_MAX);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"libpcp_nl_send_map: " + std::string(pcpc_item_name(item)) +
                                                    ": command cut to 1044 bytes: 0 of 0 filters, 900 of 1200 "
                                                    "description bytes"});

    // 8 (12) + 4 (13) + 4 (23) after it: room for 896 bytes, which would
    // split a character; 894 go out.
    pcpc_item_set_uniqid(item, 0);
    pcpc_item_set_ifacenr(item, 1);
    pcpc_item_use_ifaceaddr(item, 1);
    log.clear();
    ASSERT_EQ(libpcp_nl_send_map(item, 3600), 0);
    msg = next_request();
    EXPECT_EQ(types_of(attributes_of(msg, 0)), (std::vector<uint16_t>{1, 2, 5, 6, 7, 8, 9, 19, 17, 12, 13, 23}));
    EXPECT_EQ(msg.size(), LIBPCP_NL_MSG_MAX);
    EXPECT_TRUE(log.contains(", 894 of 1200 description bytes")) << testing::PrintToString(log.lines());
  });
}

TEST_F(NlThreadTest, FiltersBeyondTheLimitAreLeftOutAndTheSetIsNotTakenAsSent) {
  on_thread([&] {
    pcpitem *item = udp_map(v4, nullptr, PCPC_CFG_ONLY_LOCAL);
    for (int n = 1; n <= 40; n++) {
      inaddr r = addr(("203.0.113." + std::to_string(n)).c_str());
      ASSERT_EQ(pcpc_map_add_filter(item, 0, &r, 32), 0);
    }
    pcpc_map_set_portrange(item, 2, 1);
    pcpc_item_set_desc(item, "kept out of it", 0);
    item->filter_version_installed = 3;  // the kernel holds an older set
    item->filter_version_sent = 3;
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_map(item, 3600), 0);
    bytes msg = next_request();
    ASSERT_LE(msg.size(), LIBPCP_NL_MSG_MAX);
    // 108, the nest header 4, the clearing entry 12, n entries of 40, then
    // 24 (19) and 4 (22) must fit: n = 22 (1004 + 28). The description
    // takes the 12 bytes left: 8 of its 14.
    bytes got = attributes_of(msg, 0);
    EXPECT_EQ(types_of(got), (std::vector<uint16_t>{1, 2, 5, 6, 7, 8, 9, 16, 19, 17, 22}));
    EXPECT_EQ(msg.size(), LIBPCP_NL_MSG_MAX);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"libpcp_nl_send_map: " + std::string(pcpc_item_name(item)) +
                                                    ": command cut to 1044 bytes: 23 of 41 filters, 8 of 14 "
                                                    "description bytes"});
    EXPECT_EQ(item->filter_version_sent, 3u);
  });
}

// A family header that leaves no room: every append checks, the attributes
// that do not fit are left out one by one and the message still goes.
class HugeFamilyHeader : public NlThreadTest {
 protected:
  void SetUp() override {
    zvtest::NlFamily family;
    family.hdrsize = 1000;
    start(family);
  }
};

TEST_F(HugeFamilyHeader, AttributesThatDoNotFitAreLeftOut) {
  on_thread([&] {
    pcpitem *item = udp_map(v4);
    zvtest::LogCapture log;
    ASSERT_EQ(libpcp_nl_send_map(item, 3600), 0);
    bytes msg = next_request();
    ASSERT_LE(msg.size(), LIBPCP_NL_MSG_MAX);
    // From 1020: 1 (8) fits, 2 (20) does not, 5 (16) ends at 1044 exactly.
    EXPECT_EQ(types_of(attributes_of(msg, 1000)), (std::vector<uint16_t>{1, 5}));
    EXPECT_EQ(msg.size(), LIBPCP_NL_MSG_MAX);
    EXPECT_TRUE(log.has("libpcp_nl: nla_add: buf too short (need 1048, has 1044)"))
        << testing::PrintToString(log.lines());
  });
}

}  // namespace
