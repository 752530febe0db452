// Address forms, the text ring and the name texts.
#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include "items/items_support.h"

namespace {

using namespace zvitems;

// Writes the high half of each byte first, so the text reads in memory order: the byte 0xC0
// becomes "c0", and the 16 address bytes give 32 digits.
std::string hex(const pcpaddr &p) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : p.b) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The family is given apart from the address so that a case can ask for a conversion into the
// wrong family. The byte text is checked for failing cases too.
struct to_pcpaddr_case {
  const char *name;
  int family;
  const char *in;  // null: none
  int result;
  const char *bytes;
};
void PrintTo(const to_pcpaddr_case &c, std::ostream *os) {
  *os << c.name;
}
class ToPcpaddr : public testing::TestWithParam<to_pcpaddr_case> {};

TEST_P(ToPcpaddr, Converts) {
  const auto &c = GetParam();
  inaddr in{};
  if (c.in != nullptr) in = addr(c.in);
  pcpaddr out;
  // The filler makes untouched bytes visible. Zeros in the result, including those after a
  // failure, must have been written by the conversion.
  std::memset(out.b, 0xAA, sizeof out.b);
  EXPECT_EQ(inaddr2pcpaddr(c.family, c.in ? &in : nullptr, &out), c.result);
  EXPECT_EQ(hex(out), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToPcpaddr,
    testing::Values(to_pcpaddr_case{"v4_none", 2, nullptr, 0, "00000000000000000000ffff00000000"},
                    to_pcpaddr_case{"v6_none", 10, nullptr, 0, "00000000000000000000000000000000"},
                    to_pcpaddr_case{"other_none", 0, nullptr, 0, "00000000000000000000000000000000"},
                    to_pcpaddr_case{"v4", 2, "192.0.2.33", 0, "00000000000000000000ffffc0000221"},
                    to_pcpaddr_case{"v6", 10, "2001:db8::1", 0, "20010db8000000000000000000000001"},
                    to_pcpaddr_case{"v4_into_v6", 10, "192.0.2.33", -1, "00000000000000000000000000000000"},
                    to_pcpaddr_case{"v6_into_v4", 2, "2001:db8::1", -1, "00000000000000000000000000000000"}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST(ToInaddr, MappedIsIPv4EverythingElseIPv6) {
  inaddr out{};
  pcpaddr p = paddr("0.0.0.0");
  pcpaddr2inaddr(&p, &out);
  EXPECT_EQ(out.family, 2);
  EXPECT_EQ(out.a.ip4, 0u);
  p = paddr("192.0.2.33");
  pcpaddr2inaddr(&p, &out);
  EXPECT_EQ(out.family, 2);
  // The field holds the address as a number in host byte order: 192, 0, 2 and 33 are C0, 00, 02
  // and 21 from the highest byte down.
  EXPECT_EQ(out.a.ip4, 0xC0000221u);
  pcpaddr zero{};
  // The output still holds the IPv4 address from above, so family and address must both be
  // overwritten. All zero bytes lack the ffff marker and therefore count as IPv6, unlike the
  // mapped 0.0.0.0.
  pcpaddr2inaddr(&zero, &out);
  EXPECT_EQ(out.family, 10);
  EXPECT_TRUE(csock_inaddr_is_any(&out));
  p = paddr("2001:db8::7");
  pcpaddr2inaddr(&p, &out);
  EXPECT_EQ(out.family, 10);
  EXPECT_STREQ(csock_inaddr2str(&out, 0), "2001:db8::7");
}

TEST(AddrText, BracketsBothFamilies) {
  pcpaddr a = paddr("10.1.2.3");
  pcpaddr b = paddr("fe80::1");
  EXPECT_STREQ(pcpaddr2str(&a), "[10.1.2.3]");
  EXPECT_STREQ(pcpaddr2str(&b), "[fe80::1]");
  pcpaddr zero{};
  EXPECT_STREQ(pcpaddr2str(&zero), "[::]");
}

// The returned text lives in one of seven slots used in turn. Six more calls fill the other slots,
// and the seventh comes back to the first, so a caller that needs a text for longer must copy it.
TEST(TextRing, ATextSurvivesSixUsesAndGoesAtTheSeventh) {
  pcpaddr first = paddr("10.0.0.1");
  pcpaddr other = paddr("10.9.9.9");
  const char *kept = pcpaddr2str(&first);
  for (int i = 0; i < 6; ++i) pcpaddr2str(&other);
  EXPECT_STREQ(kept, "[10.0.0.1]");
  pcpaddr2str(&other);
  EXPECT_STREQ(kept, "[10.9.9.9]");
}

// Seven calls in another thread overwrite the slot obtained here, so the ring is not per thread.
// The join comes before the read, which keeps the two threads from touching the slot at the same
// time.
TEST(TextRing, IsSharedByAllThreads) {
  pcpaddr first = paddr("10.0.0.1");
  const char *kept = pcpaddr2str(&first);
  std::thread([] {
    pcpaddr other = paddr("10.9.9.9");
    for (int i = 0; i < 7; ++i) pcpaddr2str(&other);
  }).join();
  EXPECT_STREQ(kept, "[10.9.9.9]");
}

TEST(Names, States) {
  const char *expected[] = {"allocated",    "activating", "active",  "renewing", "errorcheck",
                            "deactivating", "deleting",   "freeing", "undefined"};
  // State 8 is the first value past the named ones and already yields "undefined". The largest
  // unsigned value checks that the lookup is bounded and does not index by the raw number.
  for (uint32_t s = 0; s < 9; ++s) EXPECT_STREQ(pcpc_state_name(s), expected[s]) << s;
  EXPECT_STREQ(pcpc_state_name(0xFFFFFFFFu), "undefined");
}

// Priorities do not follow the type numbers: type 10 has 3, while type 13 has the highest, 8.
// Unknown types, negative ones included, get 0, which type 2 has as well, so a priority of 0 does
// not prove a type unknown.
TEST(Names, ItemTypesAndPriorities) {
  struct row {
    int type;
    const char *name;
    int prio;
  } rows[] = {{0, "PCP", 5},
              {1, "UPNP", 2},
              {2, "IGDPROBE", 0},
              {3, "FORW", 4},
              {4, "SELF", 6},
              {5, "HTTPS", 6},
              {6, "VOIP", 6},
              {7, "TR069", 6},
              {8, "ARGO", 6},
              {9, "VPN", 6},
              {10, "PROXY", 3},
              {11, "LOCAL", 1},
              {12, "PROXY-LETSENCRYPT", 7},
              {13, "LETSENCRYPT", 8},
              {14, "UNKNOWN", 0},
              {-1, "UNKNOWN", 0},
              {1000, "UNKNOWN", 0}};
  for (const auto &r : rows) {
    EXPECT_STREQ(pcpitemtype2str(r.type), r.name) << r.type;
    EXPECT_EQ(pcpitemtype2prio(r.type), r.prio) << r.type;
  }
}

TEST(Names, Results) {
  const char *expected[] = {"ok",    "no answer, timeout", "lifetime exceeded", "retransmit exceeded",
                            "error", "resource_problem",   "shutdown",          "unknown error"};
  // Value 7 is the first one past the known results, so it shares its text with -1.
  for (int r = 0; r < 8; ++r) EXPECT_STREQ(pcpresult2str(r), expected[r]) << r;
  EXPECT_STREQ(pcpresult2str(-1), "unknown error");
}

class ItemName : public ContextTest {};

TEST_F(ItemName, FormatsOfMapAndPeerWithAndWithoutInterface) {
  pcpitem *m = map("10.0.0.5", 5000, 17);
  ASSERT_NE(m, nullptr);
  // The wanted port count lives in the item's extra record, which has to be made before it can be
  // set. It appears after the port in a MAP name.
  pcpc_item_extra_make(m, "test")->portset_wanted = 4;
  char self[32];
  // A name ends with the item's address, so the expected tail is printed with the same %p format
  // and must be built anew for each item.
  std::snprintf(self, sizeof self, "%p", static_cast<void *>(m));
  EXPECT_EQ(std::string(pcpc_item_name(m)), std::string("MAP udp [10.0.0.5]:5000 4 (allocated) ") + self);
  // The flag on the item decides whether the interface replaces the internal address in the name;
  // the number itself comes from the extra record. Port, count and state keep their places.
  m->ifaceflags |= PCPC_IFACE_IFACENR;
  pcpc_item_extra_make(m, "test")->ifacenr = 12;
  m->state = PCPC_STATE_ACTIVE;
  EXPECT_EQ(std::string(pcpc_item_name(m)), std::string("MAP udp [dsliface12]:5000 4 (active) ") + self);

  // Protocol 0 is printed as "IP". A PEER name shows the remote end where a MAP name has its port
  // count.
  pcpitem *p = peer("10.0.0.5", 4000, "198.51.100.1", 443, 0);
  ASSERT_NE(p, nullptr);
  std::snprintf(self, sizeof self, "%p", static_cast<void *>(p));
  EXPECT_EQ(std::string(pcpc_item_name(p)),
            std::string("PEER IP [10.0.0.5]:4000 -> [198.51.100.1]:443 (allocated) ") + self);
  p->ifaceflags |= PCPC_IFACE_IFACENR;
  pcpc_item_extra_make(p, "test")->ifacenr = 3;
  EXPECT_EQ(std::string(pcpc_item_name(p)),
            std::string("PEER IP [dsliface3]:4000 -> [198.51.100.1]:443 (allocated) ") + self);
}

}  // namespace
