// The multi-line report of one item.
#include "reports/reports_support.h"

namespace {

using namespace zvreports;

class ItemShow : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    now = ctimer_elapsedsecs();
  }

  // A MAP item of udp 10.0.0.2:5000 with a known nonce.
  pcpitem *udp_map() {
    pcpitem *item = map("10.0.0.2", 5000);
    EXPECT_NE(item, nullptr);
    set_counting_nonce(item);
    return item;
  }

  // The report's lines, without their line feeds.
  static std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      EXPECT_NE(nl, std::string::npos) << "the report ends with a line feed";
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  static std::string first_line(const pcpitem *item) {
    std::string text = show(item);
    return text.substr(0, text.find('\n'));
  }

  static bool has_line(const pcpitem *item, const std::string &line) {
    for (const auto &l : lines(show(item)))
      if (l == line) return true;
    return false;
  }

  static bool has_line_starting(const pcpitem *item, const std::string &start) {
    for (const auto &l : lines(show(item)))
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }

  // Seconds until the item timer fires, as the runtime rounds them: the
  // firing time is rounded up, the clock down.
  unsigned long timer_secs(pcpitem *item, unsigned long armed) {
    unsigned long secs = ctimer_endsecs_internal(&item->timer, 2) - ctimer_elapsedsecs();
    EXPECT_TRUE(secs == armed || secs == armed + 1) << secs;
    return secs;
  }

  unsigned long now = 0;
};

// A new item: no timer, no options, and times never set (the end time
// then lies "in the past" and shows as a large number).
TEST_F(ItemShow, FreshMapItem) {
  pcpitem *item = udp_map();
  std::string n = std::to_string(now);
  EXPECT_EQ(show(item),
            "MAP  udp [10.0.0.2]:5000 [0.0.0.0]:0, lifetime 3600 secs, renew off\n"
            "    wanted [0.0.0.0]:0\n"
            "    uniqid 0\n"
            "    nonce 0102030405060708090a0b0c allocated\n"
            "    wanted_lifetime 3600 lifetime 3600\n"
            "    age " +
                n + " lasttime " + n + " endtime " + udiff(0, now) +
                " nsent 0\n"
                "    last actions: req " +
                n + " reply " + n + " (secs ago)\n");
}

TEST_F(ItemShow, ActiveItemWithRenewalTimer) {
  pcpitem *item = udp_map();
  item->state = PCPC_STATE_ACTIVE;
  item->eaddr = paddr("198.51.100.7");
  item->eport = htons(40000);
  item->lifetime = 1200;
  item->uniqid = 4711;
  item->start_time = static_cast<uint32_t>(now - 100);
  item->lasttime = static_cast<uint32_t>(now - 40);
  item->endtime = static_cast<uint32_t>(now + 600);
  item->last_req = static_cast<uint32_t>(now - 41);
  item->last_reply = static_cast<uint32_t>(now - 40);
  ASSERT_EQ(ctimer_setup_internal(nullptr, &item->timer, 2, 0, 600, 1, no_timer_action, item, 0, 0), 0);
  zvrt_clock_advance(10000);
  now = ctimer_elapsedsecs();
  EXPECT_EQ(show(item), "MAP  udp [10.0.0.2]:5000 [198.51.100.7]:40000, lifetime 1200 secs, renew in " +
                            std::to_string(timer_secs(item, 590)) +
                            " secs\n"
                            "    wanted [0.0.0.0]:0\n"
                            "    uniqid 4711\n"
                            "    nonce 0102030405060708090a0b0c active\n"
                            "    wanted_lifetime 3600 lifetime 1200\n"
                            "    age 110 lasttime 50 endtime 590 nsent 0\n"
                            "    last actions: req 51 reply 50 (secs ago)\n");
}

TEST_F(ItemShow, StoppedTimerCountsAsOff) {
  pcpitem *item = udp_map();
  ASSERT_EQ(ctimer_setup_internal(nullptr, &item->timer, 2, 0, 600, 1, no_timer_action, item, 0, 0), 0);
  ctimer_unsetup_internal(&item->timer, 2);
  EXPECT_EQ(first_line(item), "MAP  udp [10.0.0.2]:5000 [0.0.0.0]:0, lifetime 3600 secs, renew off");
}

struct timer_word_case {
  const char *name;
  uint32_t proxy;
  bool timer;
  const char *tail;
};

class TimerWord : public ItemShow, public testing::WithParamInterface<timer_word_case> {};

TEST_P(TimerWord, OnFirstLine) {
  pcpitem *item = udp_map();
  item->proxy = static_cast<uint8_t>(GetParam().proxy);
  if (GetParam().timer) {
    ASSERT_EQ(ctimer_setup_internal(nullptr, &item->timer, 2, 0, 30, 1, no_timer_action, item, 0, 0), 0);
  }
  std::string tail = GetParam().tail;
  if (GetParam().timer) tail += " in " + std::to_string(timer_secs(item, 30)) + " secs";
  EXPECT_EQ(first_line(item), "MAP  udp [10.0.0.2]:5000 [0.0.0.0]:0, lifetime 3600 secs" + tail);
}

const timer_word_case timer_word_cases[] = {
    {"RenewOff", 0, false, ", renew off"},
    {"RenewIn", 0, true, ", renew"},
    {"ProxyExpireOff", 1, false, ", expire off"},
    {"ProxyExpireIn", 1, true, ", expire"},
};
INSTANTIATE_TEST_SUITE_P(Cases, TimerWord, testing::ValuesIn(timer_word_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(ItemShow, ProxyContextItemsExpire) {
  ASSERT_EQ(pcpc_set_proxy_mode(v4), 0);
  pcpitem *item = map("10.0.0.2", 5000);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(first_line(item), "MAP  udp [10.0.0.2]:5000 [0.0.0.0]:0, lifetime 3600 secs, expire off");
}

TEST_F(ItemShow, AllProtocolsAllPortsShowNoPort) {
  pcpitem *item = map("10.0.0.2", 0, 0);
  ASSERT_NE(item, nullptr);
  item->eport = htons(7000);  // shown only for items with an internal port
  EXPECT_EQ(first_line(item), "MAP  IP [10.0.0.2] [0.0.0.0], lifetime 3600 secs, renew off");
}

TEST_F(ItemShow, InternalAndReplyPrefix) {
  inaddr net = addr("10.1.2.0");
  pcpitem *item = pcpc_map_alloc_prefix(nullptr, &net, 24, 3600, 0, status_cb, changed_cb, deleted_cb);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(first_line(item), "MAP  IP [10.1.2.0]/24 [0.0.0.0], lifetime 3600 secs, renew off");
  item->eaddr = paddr("198.51.100.0");
  item->reply_prefixlen = item->iprefixlen;
  EXPECT_EQ(first_line(item), "MAP  IP [10.1.2.0]/24 [198.51.100.0]/24, lifetime 3600 secs, renew off");
}

TEST_F(ItemShow, PeerShowsItsRemoteEndpoint) {
  pcpitem *item = peer("10.0.0.2", 4000, "192.0.2.9", 443);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(first_line(item), "PEER tcp [10.0.0.2]:4000 [0.0.0.0]:0 => [192.0.2.9]:443, lifetime 3600 secs, renew off");
  pcpitem *m = udp_map();
  EXPECT_EQ(first_line(m).find("=>"), std::string::npos);
}

TEST_F(ItemShow, Ipv6Item) {
  pcpitem *item = map("2001:db8::2", 443, 6);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(first_line(item), "MAP  tcp [2001:db8::2]:443 [::]:0, lifetime 3600 secs, renew off");
}

TEST_F(ItemShow, WantedExternalEndpoint) {
  pcpitem *item = udp_map();
  inaddr want = addr("203.0.113.5");
  ASSERT_EQ(pcpc_item_set_wanted_external(item, &want, 6000), 0);
  EXPECT_TRUE(has_line(item, "    wanted [203.0.113.5]:6000"));
}

struct settings_case {
  const char *name;
  uint32_t cfgflags;
  uint8_t proxy_error_ignored;
  const char *line;
};

class SettingsLine : public ItemShow, public testing::WithParamInterface<settings_case> {};

TEST_P(SettingsLine, Shown) {
  pcpitem *item = udp_map();
  item->uniqid = 9;
  item->cfgflags = static_cast<uint8_t>(GetParam().cfgflags);
  item->proxy_error_ignored = GetParam().proxy_error_ignored;
  EXPECT_TRUE(has_line(item, GetParam().line)) << show(item);
}

const settings_case settings_cases[] = {
    {"None", 0, 0, "    uniqid 9"},
    {"PreferFailure", PCPC_CFG_PREFER_FAILURE, 0, "    uniqid 9, cfgflags prefer_failure"},
    {"OnlyLocal", PCPC_CFG_ONLY_LOCAL, 0, "    uniqid 9, cfgflags only_local"},
    {"AllInOrder", 7, 0, "    uniqid 9, cfgflags prefer_failure only_local ignore_proxy_errors"},
    {"ProxyErrorIgnored", 0, 1, "    uniqid 9, stflags PROXY_ERROR_IGNORED"},
    {"Both", PCPC_CFG_IGNORE_PROXY_ERRORS, 1,
     "    uniqid 9, cfgflags ignore_proxy_errors, stflags PROXY_ERROR_IGNORED"},
};
INSTANTIATE_TEST_SUITE_P(Cases, SettingsLine, testing::ValuesIn(settings_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

struct iface_case {
  const char *name;
  uint8_t flags;
  const char *line;  // null: no interface line
};

class InterfaceLine : public ItemShow, public testing::WithParamInterface<iface_case> {};

TEST_P(InterfaceLine, Shown) {
  pcpitem *item = udp_map();
  item->ifaceflags = GetParam().flags;
  pcpc_item_extra_make(item, "test")->ifacenr = 3;
  item->used_ifacenr = 9;
  std::vector<std::string> l = lines(show(item));
  ASSERT_GE(l.size(), 4u);
  // The interface line follows the uniqid line.
  if (GetParam().line == nullptr)
    EXPECT_EQ(l[3].rfind("    nonce ", 0), 0u) << l[3];
  else
    EXPECT_EQ(l[3], GetParam().line);
}

const iface_case iface_cases[] = {
    {"None", 0, nullptr},
    {"IfaceNr", PCPC_IFACE_IFACENR, "    ifacenr 3"},
    {"UseIfaceAddr", PCPC_IFACE_USE_IFACEADDR, "    use_ifaceaddr"},
    {"OnlyUsedIfaceNr", PCPC_IFACE_USED_IFACENR, "    used_ifacenr 9"},
    {"IfaceNrAndAddr", PCPC_IFACE_IFACENR | PCPC_IFACE_USE_IFACEADDR, "    ifacenr 3, use_ifaceaddr"},
    {"AddrAndUsed", PCPC_IFACE_USE_IFACEADDR | PCPC_IFACE_USED_IFACENR, "    use_ifaceaddr, used_ifacenr 9"},
    {"All", 7, "    ifacenr 3, use_ifaceaddr, used_ifacenr 9"},
};
INSTANTIATE_TEST_SUITE_P(Cases, InterfaceLine, testing::ValuesIn(iface_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(ItemShow, GroupAndDescriptionLine) {
  pcpitem *item = udp_map();
  ASSERT_EQ(pcpc_item_set_desc(item, "camera", 0), 0);
  std::vector<std::string> l = lines(show(item));
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[3], "    desc \"camera\"");
  pcpc_item_set_group(item, pcpc_get_group("voip"));
  l = lines(show(item));
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[3], "    group \"voip\" desc \"camera\"");
  ASSERT_EQ(pcpc_item_set_desc(item, nullptr, 0), 0);
  l = lines(show(item));
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[3], "    group \"voip\"");
}

// The nonce line shows the 12 nonce bytes in order, whatever the host's
// byte order.
TEST_F(ItemShow, NonceBytesInOrder) {
  pcpitem *item = udp_map();
  const uint8_t bytes[12] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33, 0xfe, 0xdc, 0xba, 0x98};
  std::memcpy(item->nonce, bytes, sizeof bytes);
  EXPECT_TRUE(has_line(item, "    nonce deadbeef00112233fedcba98 allocated")) << show(item);
  item->state = 99;
  EXPECT_TRUE(has_line(item, "    nonce deadbeef00112233fedcba98 undefined")) << show(item);
}

TEST_F(ItemShow, FiltersAndTheirVersion) {
  pcpitem *item = udp_map();
  EXPECT_FALSE(has_line_starting(item, "    filter version"));
  inaddr net = addr("192.0.2.0");
  ASSERT_EQ(pcpc_map_add_filter(item, 8080, &net, 24), 0);
  inaddr host = addr("198.51.100.9");
  ASSERT_EQ(pcpc_map_add_filter(item, 0, &host, 32), 0);
  std::string text = show(item);
  EXPECT_NE(text.find("    nonce 0102030405060708090a0b0c allocated\n"
                      "    <= [192.0.2.0]/120 port 8080\n"
                      "    <= [198.51.100.9]/128 port 0\n"
                      "    filter version: wanted 2 sent 0 installed 0\n"
                      "    wanted_lifetime"),
            std::string::npos)
      << text;
}

TEST_F(ItemShow, FilterVersionWithoutFilters) {
  pcpitem *item = udp_map();
  inaddr net = addr("192.0.2.0");
  ASSERT_EQ(pcpc_map_add_filter(item, 8080, &net, 24), 0);
  EXPECT_TRUE(has_line(item, "    filter version: wanted 1 sent 0 installed 0")) << show(item);
  pcpc_map_delete_all_filter(item);
  item->filter_version_sent = 5;
  item->filter_version_installed = 4;
  EXPECT_FALSE(has_line_starting(item, "    <="));
  EXPECT_TRUE(has_line_starting(item, "    filter version: wanted "));
  EXPECT_TRUE(show(item).find(" sent 5 installed 4\n") != std::string::npos) << show(item);
}

TEST_F(ItemShow, PeerItemsHaveNoFilterVersionOrPortSet) {
  pcpitem *item = peer("10.0.0.2", 4000, "192.0.2.9", 443);
  ASSERT_NE(item, nullptr);
  item->filter_version_wanted = 3;
  pcpc_item_extra_make(item, "test")->portset_wanted = 4;
  EXPECT_FALSE(has_line_starting(item, "    filter version"));
  EXPECT_FALSE(has_line_starting(item, "    port set"));
}

struct portset_case {
  const char *name;
  uint8_t parity_got;
  const char *line;
};

class PortSetLine : public ItemShow, public testing::WithParamInterface<portset_case> {};

TEST_P(PortSetLine, Shown) {
  pcpitem *item = udp_map();
  ASSERT_EQ(pcpc_map_set_portrange(item, 10, 1), 0);
  pcpc_item_extra_make(item, "test")->portset_got = 8;
  pcpc_item_extra_make(item, "test")->portset_first = htons(40000);
  pcpc_item_extra_make(item, "test")->portset_parity_got = GetParam().parity_got;
  EXPECT_TRUE(has_line(item, GetParam().line)) << show(item);
}

const portset_case portset_cases[] = {
    {"ParityGranted", 1, "    port set: wanted 10p got 8p (40000)"},
    {"NoParity", 0, "    port set: wanted 10 got 8 (40000)"},
};
INSTANTIATE_TEST_SUITE_P(Cases, PortSetLine, testing::ValuesIn(portset_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(ItemShow, ClientAddressOnlyWhenItDiffers) {
  pcpitem *item = udp_map();
  inaddr same = addr("10.0.0.2");
  ASSERT_EQ(pcpc_item_set_caddr(item, &same), 0);
  EXPECT_FALSE(has_line_starting(item, "    caddr"));
  inaddr other = addr("10.0.0.9");
  ASSERT_EQ(pcpc_item_set_caddr(item, &other), 0);
  EXPECT_TRUE(has_line(item, "    caddr [10.0.0.9]"));
}

struct result_code_case {
  uint8_t code;
  const char *line;  // null: no line
};

class ResultCodeLine : public ItemShow, public testing::WithParamInterface<result_code_case> {};

TEST_P(ResultCodeLine, Shown) {
  pcpitem *item = udp_map();
  item->result_code = GetParam().code;
  if (GetParam().line == nullptr)
    EXPECT_FALSE(has_line_starting(item, "    result_code"));
  else
    EXPECT_TRUE(has_line(item, GetParam().line)) << show(item);
}

const result_code_case result_code_cases[] = {
    {0, nullptr},
    {2, "    result_code 2: not authorized"},
    {7, "    result_code 7: network failure"},
    {200, "    result_code 200: result_code 200"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ResultCodeLine, testing::ValuesIn(result_code_cases));

// Both runtime lines and the age line show the send count of the
// errorcheck runtime; each runtime then prints its own state.
const uint32_t every_second[8] = {1000, 1000, 0, 0, 0, 0, 0, 1};

void advance_tick(ctransmit_runtime *rt, void *) {
  if (ctransmit_rt_advance(rt)) ctransmit_setup_rt_timer(rt);
}

TEST_F(ItemShow, ErrorcheckWithRuntimes) {
  pcpitem *item = udp_map();
  item->state = PCPC_STATE_ERRORCHECK;
  item->result_code = 8;
  ASSERT_EQ(
      ctransmit_runtime_start("pcp_ec", pcpc_item_ec_runtime(item), every_second, advance_tick, advance_tick, item), 0);
  zvrt_clock_advance(2500);
  ASSERT_EQ(ctransmit_runtime_sendcount(pcpc_item_ec(item)), 3u);
  ASSERT_EQ(ctransmit_runtime_start("pcp_rt", &item->rt, every_second, advance_tick, advance_tick, item), 0);
  ASSERT_EQ(ctransmit_runtime_sendcount(&item->rt), 1u);
  now = ctimer_elapsedsecs();
  item->start_time = static_cast<uint32_t>(now - 30);
  item->lasttime = static_cast<uint32_t>(now - 20);
  item->endtime = static_cast<uint32_t>(now + 570);
  item->last_req = static_cast<uint32_t>(now);
  item->last_req_error = 1;
  item->last_reply = static_cast<uint32_t>(now - 3);
  std::string ec_text, rt_text;
  ctransmit_runtime_output_infotext(pcpc_item_ec(item), append, &ec_text);
  ctransmit_runtime_output_infotext(&item->rt, append, &rt_text);
  ASSERT_NE(ec_text.find("pcp_ec"), std::string::npos);
  ASSERT_NE(rt_text.find("pcp_rt"), std::string::npos);
  std::string text = show(item);
  EXPECT_NE(text.find("    nonce 0102030405060708090a0b0c errorcheck\n"
                      "    result_code 8: no resources\n"
                      "    wanted_lifetime 3600 lifetime 3600\n"
                      "    error check 3," +
                      ec_text +
                      "\n"
                      "    retrans 3," +
                      rt_text +
                      "\n"
                      "    age 30 lasttime 20 endtime 570 nsent 3\n"
                      "    last actions: req 0 (error) reply 3 (secs ago)\n"),
            std::string::npos)
      << text;
  // A stopped runtime has no line; the count stays.
  ctransmit_runtime_stop(pcpc_item_ec(item));
  text = show(item);
  EXPECT_EQ(text.find("    error check"), std::string::npos) << text;
  EXPECT_NE(text.find("    retrans 3," + rt_text + "\n"), std::string::npos) << text;
}

// Times in the future or never set wrap around in 32 bits.
TEST_F(ItemShow, DifferencesWrapInThirtyTwoBits) {
  pcpitem *item = udp_map();
  item->start_time = static_cast<uint32_t>(now + 1);
  item->lasttime = static_cast<uint32_t>(now);
  item->endtime = static_cast<uint32_t>(now - 2);
  item->last_req = static_cast<uint32_t>(now + 3);
  item->last_reply = 0;
  EXPECT_TRUE(has_line(item, "    age 4294967295 lasttime 0 endtime 4294967294 nsent 0")) << show(item);
  EXPECT_TRUE(has_line(
      item, "    last actions: req 4294967293 reply " + std::to_string(static_cast<uint32_t>(now)) + " (secs ago)"))
      << show(item);
}

TEST_F(ItemShow, LongDescriptionIsShownWhole) {
  pcpitem *item = udp_map();
  std::string desc(3000, 'd');
  ASSERT_EQ(pcpc_item_set_desc(item, desc.c_str(), 0), 0);
  EXPECT_TRUE(has_line(item, "    desc \"" + desc + "\""));
}

}  // namespace
