// The item status record: its description, allocation, copies, encoding
// limits and the decoding wrapper, without a bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "status/itemstatus_record.h"
#include "status/status_support.h"
#include "support/zvtest.h"

namespace {

using zvstatus::v4;

// The record as other processes know it: names, type codes and order of
// the fields. Receivers built elsewhere rely on exactly this.
struct ExpectedField {
  const char *name;
  int type;
};
constexpr ExpectedField kFields[] = {
    {"uniqid", 15},
    {"is_map", 8},
    {"itemtype", 11},
    {"protocol", 13},
    {"iprefixlen", 13},
    {"iaddr", 30},
    {"iport", 14},
    {"iport_end", 14},
    {"ifacenr", 11},
    {"use_ifaceaddr", 8},
    {"raddr", 30},
    {"rport", 14},
    {"caddr", 30},
    {"desc", 22},
    {"lifetime", 7},
    {"state", 5},
    {"result", 11},
    {"result_code", 13},
    {"eprefixlen", 13},
    {"eaddr", 30},
    {"eport", 14},
    {"eport_end", 14},
    {"proxy_error_ignored", 8},
    {"flags", 16},
};

TEST(StatusDescriptor, HeaderNamesTheRecord) {
  const config_descriptor &d = pcpitemstatus_descriptor;
  EXPECT_STREQ(d.name, "pcpitemstatus");
  EXPECT_EQ(d.hdr1, 2);
  EXPECT_EQ(d.hdr2, 10);
  EXPECT_EQ(d.size, sizeof(pcpitemstatus));
  EXPECT_EQ(d.fields, pcpitemstatus_fields);
}

TEST(StatusDescriptor, RowsFollowTheRecordInOrder) {
  const size_t n = sizeof kFields / sizeof kFields[0];
  ASSERT_EQ(pcpitemstatus_field_count, n);
  size_t end_of_previous = 0;
  for (size_t i = 0; i < n; i++) {
    const config_field &row = pcpitemstatus_fields[i];
    SCOPED_TRACE(kFields[i].name);
    EXPECT_STREQ(row.name, kFields[i].name);
    EXPECT_EQ(row.type, kFields[i].type);
    EXPECT_EQ(row.flags, 2);
    EXPECT_GE(row.offset, end_of_previous);
    EXPECT_LE(row.offset + row.size, sizeof(pcpitemstatus));
    end_of_previous = row.offset + row.size;
    if (row.type == CONFIG_T_ENUM) {
      EXPECT_STREQ(row.enumtype, "pcpitemstate");
      EXPECT_EQ(row.enumvals, pcpitemstate_values);
    } else {
      EXPECT_EQ(row.enumtype, nullptr);
      EXPECT_EQ(row.enumvals, nullptr);
    }
  }
  const config_field &end = pcpitemstatus_fields[n];
  EXPECT_EQ(end.name, nullptr);
  EXPECT_EQ(end.type, 0);
}

TEST(StatusDescriptor, RowsPointAtTheRecordsOwnFields) {
  pcpitemstatus s{};
  auto *base = reinterpret_cast<const char *>(&s);
  struct Where {
    const char *name;
    const void *field;
    size_t size;
  };
  const Where where[] = {
      {"uniqid", &s.uniqid, sizeof s.uniqid}, {"iaddr", &s.iaddr, sizeof s.iaddr}, {"desc", &s.desc, sizeof s.desc},
      {"state", &s.state, sizeof s.state},    {"flags", &s.flags, sizeof s.flags},
  };
  for (const Where &w : where) {
    const config_field *row = pcpitemstatus_fields;
    while (row->name && std::strcmp(row->name, w.name) != 0) row++;
    ASSERT_NE(row->name, nullptr) << w.name;
    EXPECT_EQ(row->offset, static_cast<size_t>(static_cast<const char *>(w.field) - base)) << w.name;
    EXPECT_EQ(row->size, w.size) << w.name;
  }
}

TEST(StatusDescriptor, StateValueNames) {
  const std::vector<std::pair<std::string, int>> expected = {{"pcpitemstate_not_active", 0},
                                                             {"pcpitemstate_activating", 1},
                                                             {"pcpitemstate_active", 2},
                                                             {"pcpitemstate_error", 3}};
  size_t i = 0;
  for (; pcpitemstate_values[i].name; i++) {
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(pcpitemstate_values[i].name, expected[i].first);
    EXPECT_EQ(pcpitemstate_values[i].value, expected[i].second);
  }
  EXPECT_EQ(i, expected.size());
  EXPECT_EQ(pcpitemstate_values[i].value, 0);
  EXPECT_EQ(pcpitemstate_error, 3);
}

// Every test checks that it gives back all it allocated.
class StatusRecord : public testing::Test {
 protected:
  void SetUp() override { live_ = zvrt_alloc_live(); }
  void TearDown() override {
    zvrt_alloc_fail_nth(0);
    zvrt_alloc_fail_all(0);
    EXPECT_EQ(zvrt_alloc_live(), live_) << "allocations not given back";
  }

  // A record with every field set to something that is not a default.
  static pcpitemstatus *full_record(const char *desc = "web server") {
    pcpitemstatus *s = pcpitemstatus_getcfg();
    if (!s) return nullptr;
    s->uniqid = 4711;
    s->is_map = 1;
    s->itemtype = PCPITEMTYPE_VOIP;
    s->protocol = 17;
    s->iprefixlen = 24;
    s->iaddr = v4("192.168.178.20");
    s->iport = 5060;
    s->iport_end = 5069;
    s->ifacenr = 3;
    s->use_ifaceaddr = 1;
    s->raddr = v4("2001:db8::7");
    s->rport = 443;
    s->caddr = v4("192.168.178.21");
    zv_free(s->desc);
    s->desc = zv_strdup(desc);
    s->lifetime = INFINITE_LIFETIME;
    s->state = pcpitemstate_active;
    s->result = PCPRESULT_RESOURCE_PROBLEM;
    s->result_code = 8;
    s->eprefixlen = 16;
    s->eaddr = v4("203.0.113.9");
    s->eport = 800;
    s->eport_end = 815;
    s->proxy_error_ignored = 1;
    s->flags = 5;
    return s;
  }

  long live_ = 0;
};

TEST_F(StatusRecord, AllocGivesAnEmptyRecord) {
  pcpitemstatus *s = LIBPCPITEMSTATUS_pcpitemstatus_alloc();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->uniqid, 0u);
  EXPECT_EQ(s->eport_end, 0);
  ASSERT_NE(s->desc, nullptr);
  EXPECT_STREQ(s->desc, "");
  EXPECT_EQ(LIBPCPITEMSTATUS_pcpitemstatus_free(&s), 0);
  EXPECT_EQ(s, nullptr);
}

// None of the record's functions logs, whatever it is given.
TEST_F(StatusRecord, FreeOfASlotWithoutRecordOrWithoutSlot) {
  zvtest::LogCapture log;
  pcpitemstatus *none = nullptr;
  LIBPCPITEMSTATUS_pcpitemstatus_free(&none);
  EXPECT_EQ(none, nullptr);
  EXPECT_LT(LIBPCPITEMSTATUS_pcpitemstatus_free(nullptr), 0);
  pcpitemstatus_free(nullptr);
  EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST_F(StatusRecord, GetcfgGivesDefaultsOwnedByTheCaller) {
  pcpitemstatus *a = pcpitemstatus_getcfg();
  pcpitemstatus *b = pcpitemstatus_getcfg();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a->desc, b->desc);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->state, pcpitemstate_not_active);
  EXPECT_EQ(pcpitemstatus_free(a), 0);
  EXPECT_EQ(pcpitemstatus_free(b), 0);
}

TEST_F(StatusRecord, CloneIsADeepCopy) {
  pcpitemstatus *s = full_record();
  ASSERT_NE(s, nullptr);
  pcpitemstatus *c = pcpitemstatus_clone(s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, *s);
  EXPECT_NE(c->desc, s->desc);
  pcpitemstatus_free(s);
  EXPECT_STREQ(c->desc, "web server");  // still readable once the source is gone
  pcpitemstatus_free(c);
}

// A copy that cannot be made yields a record of default values instead.
TEST_F(StatusRecord, CloneFallsBackToDefaults) {
  pcpitemstatus *s = full_record();
  pcpitemstatus *defaults = pcpitemstatus_getcfg();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(defaults, nullptr);
  bool fell_back = false;
  for (unsigned long nth = 1; nth < 8 && !fell_back; nth++) {
    zvrt_alloc_fail_nth(nth);
    pcpitemstatus *c = pcpitemstatus_clone(s);
    zvrt_alloc_fail_nth(0);
    if (!c) continue;  // the fallback itself could not be allocated
    if (!(*c == *s)) {
      EXPECT_EQ(*c, *defaults) << "fail at allocation " << nth;
      fell_back = true;
    }
    pcpitemstatus_free(c);
  }
  EXPECT_TRUE(fell_back);
  pcpitemstatus_free(defaults);
  pcpitemstatus_free(s);
}

TEST_F(StatusRecord, CloneOfNoRecordGivesDefaults) {
  zvtest::LogCapture log;
  pcpitemstatus *c = pcpitemstatus_clone(nullptr);
  pcpitemstatus *defaults = pcpitemstatus_getcfg();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, *defaults);
  pcpitemstatus_free(c);
  pcpitemstatus_free(defaults);
  EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

// The record does not fit into the 16384-byte buffer: nothing is sent (no
// channel is needed to find out).
TEST_F(StatusRecord, SendOfARecordTooLargeFails) {
  std::string huge(20000, 'x');
  pcpitemstatus *s = full_record(huge.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pcpitemstatus_event_send(nullptr, "zvstatus_huge", s), -1);
  EXPECT_EQ(pcpitemstatus_event_send(nullptr, "zvstatus_none", nullptr), -1);
  pcpitemstatus_free(s);
}

// ---- the decoding wrapper, called the way the bus calls it ----

std::vector<pcpitemstatus *> g_seen;
std::vector<void *> g_seen_data;

void keep(const pcpitemstatus *s) {
  g_seen.push_back(pcpitemstatus_clone(s));
}
void keep_with_data(const pcpitemstatus *s, void *data) {
  g_seen.push_back(pcpitemstatus_clone(s));
  g_seen_data.push_back(data);
}

class StatusWrapper : public StatusRecord {
 protected:
  void TearDown() override {
    for (pcpitemstatus *s : g_seen) pcpitemstatus_free(s);
    g_seen.clear();
    g_seen_data.clear();
    StatusRecord::TearDown();
  }

  static std::vector<uint8_t> encode(const pcpitemstatus *s) {
    std::vector<uint8_t> buf(PCPITEMSTATUS_BUFSIZE);
    int n = config_cfg2buf(s, buf.data(), buf.size(), &pcpitemstatus_descriptor, &pcpitemstatus_type_cache,
                           &pcpitemstatus_descriptor);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
};

TEST_F(StatusWrapper, DecodesForEachForm) {
  pcpitemstatus *s = full_record();
  std::vector<uint8_t> bytes = encode(s);
  ASSERT_FALSE(bytes.empty());
  int data = 0;
  zelipc_cbpair buspair{reinterpret_cast<zelipc_fn>(keep_with_data), &data};
  pcpitemstatus_cbpair pair{keep_with_data, &data};
  pcpitemstatus_wrapper(nullptr, "e", bytes.data(), bytes.size(), reinterpret_cast<void *>(keep));
  pcpitemstatus_wrapper_buspair(nullptr, "e", bytes.data(), bytes.size(), &buspair);
  pcpitemstatus_wrapper_pair(nullptr, "e", bytes.data(), bytes.size(), &pair);
  ASSERT_EQ(g_seen.size(), 3u);
  for (pcpitemstatus *got : g_seen) EXPECT_EQ(*got, *s);
  EXPECT_EQ(g_seen_data, (std::vector<void *>{&data, &data}));
  pcpitemstatus_free(s);
}

// Payloads that are no record reach the handler as records of default
// values.
struct Garbage {
  const char *name;
  std::vector<uint8_t> bytes;
};

void PrintTo(const Garbage &g, std::ostream *os) {
  *os << g.name;
}

class StatusGarbage : public StatusWrapper, public testing::WithParamInterface<Garbage> {};

TEST_P(StatusGarbage, ReachesTheHandlerAsDefaults) {
  zvtest::LogCapture log;
  const std::vector<uint8_t> &b = GetParam().bytes;
  pcpitemstatus_wrapper(nullptr, "e", b.empty() ? nullptr : b.data(), b.size(), reinterpret_cast<void *>(keep));
  ASSERT_EQ(g_seen.size(), 1u);
  pcpitemstatus *defaults = pcpitemstatus_getcfg();
  EXPECT_EQ(*g_seen[0], *defaults);
  pcpitemstatus_free(defaults);
  EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, StatusGarbage,
    testing::Values(Garbage{"empty", {}}, Garbage{"one_byte", {0x00}}, Garbage{"text", {'h', 'e', 'l', 'l', 'o'}},
                    Garbage{"cbor_array", {0x83, 0x01, 0x02, 0x03}},
                    Garbage{"cbor_map_cut_short", {0xa2, 0x66, 'u', 'n', 'i', 'q', 'i', 'd'}},
                    Garbage{"cbor_indefinite_unterminated", {0xbf, 0x61, 'x', 0x01}},
                    Garbage{"huge_length", {0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}),
    [](const testing::TestParamInfo<Garbage> &tp) { return std::string(tp.param.name); });

TEST_F(StatusWrapper, NullHandlerOnlyDecodes) {
  pcpitemstatus *s = full_record();
  std::vector<uint8_t> bytes = encode(s);
  pcpitemstatus_wrapper(nullptr, "e", bytes.data(), bytes.size(), nullptr);
  pcpitemstatus_cbpair pair{nullptr, nullptr};
  pcpitemstatus_wrapper_pair(nullptr, "e", bytes.data(), bytes.size(), &pair);
  zelipc_cbpair buspair{nullptr, nullptr};
  pcpitemstatus_wrapper_buspair(nullptr, "e", bytes.data(), bytes.size(), &buspair);
  EXPECT_TRUE(g_seen.empty());
  pcpitemstatus_free(s);
}

// Without memory for any record the handler is not called.
TEST_F(StatusWrapper, NoRecordAtAllSkipsTheHandler) {
  const uint8_t junk[] = {0xff, 0x00};
  zvrt_alloc_fail_all(1);
  pcpitemstatus_wrapper(nullptr, "e", junk, sizeof junk, reinterpret_cast<void *>(keep));
  zvrt_alloc_fail_all(0);
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace
