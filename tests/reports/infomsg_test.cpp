// The one-line summaries of item events in the trace ring "pcp".
#include "reports/reports_support.h"

namespace {

using namespace zvreports;

class Infomsg : public ContextTest {
 protected:
  // A granted MAP item of udp 10.0.0.2:50 with external 198.51.100.7:60.
  pcpitem *granted(uint16_t iport = 50) {
    pcpitem *item = map("10.0.0.2", iport);
    EXPECT_NE(item, nullptr);
    item->state = PCPC_STATE_ACTIVE;
    item->eaddr = paddr("198.51.100.7");
    item->eport = htons(60);
    return item;
  }

  static std::string summary(const char *event, const pcpitem *item, pcpresult result) {
    libpcp_complete_infomsg(event, item, result);
    return last_trace_line();
  }
};

TEST_F(Infomsg, GrantedPortRangeWithParity) {
  pcpitem *item = granted();
  ASSERT_EQ(pcpc_map_set_portrange(item, 10, 1), 0);
  pcpc_item_extra_make(item, "test")->portset_got = 10;
  pcpc_item_extra_make(item, "test")->portset_first = htons(60);
  pcpc_item_extra_make(item, "test")->portset_parity_got = 1;
  EXPECT_EQ(summary("active", item, PCPRESULT_OK),
            "MAP  active   PCP      udp [10.0.0.2]:50-59 iface 0 \"<no desc>\": external [198.51.100.7]:60-69p");
  pcpc_item_extra_make(item, "test")->portset_parity_got = 0;
  EXPECT_EQ(summary("renewed", item, PCPRESULT_OK),
            "MAP  renewed  PCP      udp [10.0.0.2]:50-59 iface 0 \"<no desc>\": external [198.51.100.7]:60-69");
}

TEST_F(Infomsg, SinglePort) {
  pcpitem *item = granted();
  pcpc_item_set_itemtype(item, PCPITEMTYPE_VOIP);
  ASSERT_EQ(pcpc_item_set_desc(item, "phone", 0), 0);
  EXPECT_EQ(summary("active", item, PCPRESULT_OK),
            "MAP  active   VOIP     udp [10.0.0.2]:50 iface 0 \"phone\": external [198.51.100.7]:60");
}

struct failure_case {
  const char *name;
  pcpresult result;
  uint8_t code;
  const char *tail;
};

class InfomsgFailure : public Infomsg, public testing::WithParamInterface<failure_case> {};

TEST_P(InfomsgFailure, EndsWithResultTexts) {
  pcpitem *item = granted();
  item->result_code = GetParam().code;
  EXPECT_EQ(summary("failed", item, GetParam().result),
            std::string("MAP  failed   PCP      udp [10.0.0.2]:50 iface 0 \"<no desc>\"") + GetParam().tail);
}

const failure_case failure_cases[] = {
    {"NoAnswer", PCPRESULT_NO_ANSWER, 0, " -  no answer, timeout (success)"},
    {"NetworkFailure", PCPRESULT_NO_ANSWER, 7, " -  no answer, timeout (network failure)"},
    {"ErrorUnnamedCode", PCPRESULT_ERROR, 200, " -  error (result_code 200)"},
    {"Shutdown", PCPRESULT_SHUTDOWN, 0, " -  shutdown (success)"},
};
INSTANTIATE_TEST_SUITE_P(Cases, InfomsgFailure, testing::ValuesIn(failure_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

struct local_case {
  const char *name;
  uint32_t cfgflags;
  uint8_t proxy_error_ignored;
  bool local;
};

class InfomsgLocal : public Infomsg, public testing::WithParamInterface<local_case> {};

TEST_P(InfomsgLocal, Marked) {
  pcpitem *item = granted();
  item->cfgflags = static_cast<uint8_t>(GetParam().cfgflags);
  item->proxy_error_ignored = GetParam().proxy_error_ignored;
  std::string line = summary("active", item, PCPRESULT_OK);
  std::string mark = " (local)";
  bool has = line.size() >= mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0;
  EXPECT_EQ(has, GetParam().local) << line;
  // A failure never carries the mark.
  EXPECT_EQ(summary("failed", item, PCPRESULT_ERROR).find("(local)"), std::string::npos);
}

const local_case local_cases[] = {
    {"Plain", 0, 0, false},
    {"PreferFailure", PCPC_CFG_PREFER_FAILURE, 0, false},
    {"OnlyLocal", PCPC_CFG_ONLY_LOCAL, 0, true},
    {"ProxyErrorIgnored", 0, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, InfomsgLocal, testing::ValuesIn(local_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Infomsg, PrefixItem) {
  inaddr net = addr("10.1.2.0");
  pcpitem *item = pcpc_map_alloc_prefix(nullptr, &net, 24, 3600, 0, status_cb, changed_cb, deleted_cb);
  ASSERT_NE(item, nullptr);
  item->eaddr = paddr("198.51.100.0");
  item->reply_prefixlen = item->iprefixlen;
  EXPECT_EQ(summary("active", item, PCPRESULT_OK),
            "MAP  active   PCP      IP [10.1.2.0]/24 iface 0 \"<no desc>\": external [198.51.100.0]/24");
}

TEST_F(Infomsg, AllPortsShowNoPort) {
  pcpitem *item = granted(0);
  EXPECT_EQ(summary("active", item, PCPRESULT_OK),
            "MAP  active   PCP      udp [10.0.0.2] iface 0 \"<no desc>\": external [198.51.100.7]");
}

TEST_F(Infomsg, InterfaceNumberAndAddress) {
  pcpitem *item = granted();
  pcpc_item_extra_make(item, "test")->ifacenr = 5;  // shown whether or not it was set as such
  EXPECT_EQ(summary("active", item, PCPRESULT_OK),
            "MAP  active   PCP      udp [10.0.0.2]:50 iface 5 \"<no desc>\": external [198.51.100.7]:60");
  item->ifaceflags = PCPC_IFACE_USE_IFACEADDR;
  EXPECT_EQ(summary("active", item, PCPRESULT_OK),
            "MAP  active   PCP      udp [10.0.0.2]:50 iface 5 use_ifaceaddr \"<no desc>\": external [198.51.100.7]:60");
}

TEST_F(Infomsg, PeerItem) {
  pcpitem *item = peer("2001:db8::2", 4000, "2001:db8::9", 443);
  ASSERT_NE(item, nullptr);
  item->eaddr = paddr("2001:db8:1::7");
  item->eport = htons(4100);
  // A granted port set of a PEER item is not shown.
  pcpc_item_extra_make(item, "test")->portset_got = 4;
  EXPECT_EQ(summary("active", item, PCPRESULT_OK),
            "PEER active   PCP      tcp [2001:db8::2]:4000 iface 0 \"<no desc>\": external [2001:db8:1::7]:4100");
}

TEST_F(Infomsg, LongEventTextsAreNotPadded) {
  pcpitem *item = granted();
  EXPECT_EQ(summary("deactivated", item, PCPRESULT_OK).rfind("MAP  deactivated PCP      udp", 0), 0u);
}

// The line is cut at 511 characters.
TEST_F(Infomsg, LongDescriptionIsCut) {
  pcpitem *item = granted();
  std::string desc(2000, 'x');
  ASSERT_EQ(pcpc_item_set_desc(item, desc.c_str(), 0), 0);
  std::string line = summary("active", item, PCPRESULT_OK);
  std::string head = "MAP  active   PCP      udp [10.0.0.2]:50 iface 0 \"";
  ASSERT_EQ(line.size(), 511u);
  EXPECT_EQ(line, head + std::string(511 - head.size(), 'x'));
}

// Entries are kept in order of arrival; the ring holds 8192 bytes.
TEST_F(Infomsg, RingKeepsTheLatestEntries) {
  pcpitem *item = granted();
  for (int i = 0; i < 200; ++i) {
    std::string desc = "entry " + std::to_string(i);
    ASSERT_EQ(pcpc_item_set_desc(item, desc.c_str(), 0), 0);
    libpcp_complete_infomsg("active", item, PCPRESULT_OK);
  }
  std::vector<std::string> lines = trace_lines();
  ASSERT_FALSE(lines.empty());
  size_t bytes = 0;
  for (const auto &l : lines) bytes += l.size() + 1;
  EXPECT_LE(bytes, 8192u);
  EXPECT_GT(bytes, 8192u - 100u);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string desc = "\"entry " + std::to_string(200 - lines.size() + i) + "\"";
    EXPECT_NE(lines[i].find(desc), std::string::npos) << i << ": " << lines[i];
  }
}

// Threads that add their first entries at the same time share one ring.
TEST(InfomsgRing, OneRingForAllThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      zvrt_clock_set_manual(1);
      inaddr server = addr("127.0.0.1");
      pcpc_ctx *ctx = pcpc_create_sk(&server, 0);
      ASSERT_NE(ctx, nullptr);
      inaddr in = addr("10.0.0.2");
      // The shared callback log of the other tests is not for threads.
      auto quiet_status = [](pcpitem *, pcpresult) {};
      auto quiet_deleted = [](pcpitem *, pcpresult) {};
      pcpitem *item = pcpc_map_alloc(ctx, 17, &in, 50, nullptr, 0, 3600, 0, quiet_status, nullptr, quiet_deleted);
      ASSERT_NE(item, nullptr);
      ASSERT_EQ(pcpc_item_set_desc(item, "threaded", 0), 0);
      for (int i = 0; i < 5; ++i) libpcp_complete_infomsg("active", item, PCPRESULT_OK);
      pcpc_destroy(ctx);
      zvrt_clock_advance(0);
    });
  for (auto &t : threads) t.join();
  int seen = 0;
  for (const auto &l : trace_lines())
    if (l.find("\"threaded\"") != std::string::npos) ++seen;
  EXPECT_EQ(seen, 20);
}

}  // namespace
