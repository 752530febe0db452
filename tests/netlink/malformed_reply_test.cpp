// Malformed replies: every required attribute missing or too short, every
// shorter length of a golden reply, broken attribute headers. Each is
// refused with -1 and one log line, and no item changes.
#include "nl_support.h"

namespace {

using namespace zvnl;
using zvitems::callback_log;
using zvitems::paddr;

// A reply of attributes given as (type, payload) in order; payloads may be
// cut short to make an attribute count as missing.
struct reply_attr {
  uint16_t type;
  bytes payload;
};

class MalformedReply : public NlThreadTest {
 protected:
  // A MAP and a PEER item waiting for their answers.
  void make_items() {
    map = map_item(5000);
    ASSERT_EQ(pcpc_item_activate(map), 0);
    peer = peer_item(5060, "198.51.100.20", 5061);
    ASSERT_EQ(pcpc_item_activate(peer), 0);
    next_request();
    next_request();
    callback_log::get() = {};
  }
  static bytes u32(uint32_t v) { return bytes(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4); }
  static bytes net16(uint16_t host_port) {
    uint16_t v = htons(host_port);
    return bytes(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 2);
  }
  // The golden replies to the two items: every attribute, required ones.
  std::vector<reply_attr> golden(uint8_t cmd) const {
    const pcpitem *item = cmd == 3 ? peer : map;
    std::vector<reply_attr> a = {{1, u32(600)},
                                 {2, of(v4->local_addr)},
                                 {3, {0}},
                                 {4, u32(100)},
                                 {5, of_nonce(item)},
                                 {6, {item->protocol}},
                                 {7, bytes(reinterpret_cast<const uint8_t *>(&item->iport),
                                           reinterpret_cast<const uint8_t *>(&item->iport) + 2)},
                                 {8, net16(40000)},
                                 {9, of(paddr("198.51.100.77"))}};
    if (cmd == 3) {
      a.push_back({10, net16(5061)});
      a.push_back({11, of(paddr("198.51.100.20"))});
    }
    return a;
  }
  bytes build(uint8_t cmd, const std::vector<reply_attr> &attrs) const {
    zvtest::NlMessage m = reply(cmd, standin.get());
    for (const auto &a : attrs) m.put(a.type, a.payload.data(), a.payload.size());
    return m.bytes();
  }
  void expect_nothing_changed() {
    EXPECT_EQ(map->state, PCPC_STATE_ACTIVATING);
    EXPECT_EQ(peer->state, PCPC_STATE_ACTIVATING);
    EXPECT_TRUE(callback_log::get().calls.empty());
    EXPECT_EQ(v4->epoch_known, 0u);
  }
  pcpitem *map = nullptr;
  pcpitem *peer = nullptr;
};

TEST_F(MalformedReply, GoldenRepliesAreTaken) {
  on_thread([&] {
    make_items();
    EXPECT_EQ(handle(build(2, golden(2))), 0);
    EXPECT_EQ(map->state, PCPC_STATE_ACTIVE);
    EXPECT_EQ(handle(build(3, golden(3))), 0);
    EXPECT_EQ(peer->state, PCPC_STATE_ACTIVE);
  });
}

// Each required attribute left out, or with a payload one byte short.
struct missing_case {
  uint8_t cmd;
  uint16_t type;
  const char *message;
};
void PrintTo(const missing_case &c, std::ostream *os) {
  *os << "cmd " << int(c.cmd) << " without " << c.type;
}

const missing_case MISSING_CASES[] = {
    {2, 1, "libpcp_nl_handle_pcp: missing standard attributes"},
    {2, 3, "libpcp_nl_handle_pcp: missing standard attributes"},
    {2, 4, "libpcp_nl_handle_pcp: missing standard attributes"},
    {2, 2, "libpcp_nl_handle_pcp: missing attribute"},
    {1, 2, "libpcp_nl_handle_pcp: missing attribute"},
    {2, 5, "libpcp_nl_handle_pcp: map: missing attribute"},
    {2, 6, "libpcp_nl_handle_pcp: map: missing attribute"},
    {2, 7, "libpcp_nl_handle_pcp: map: missing attribute"},
    {2, 8, "libpcp_nl_handle_pcp: map: missing attribute"},
    {2, 9, "libpcp_nl_handle_pcp: map: missing attribute"},
    {3, 3, "libpcp_nl_handle_pcp: missing standard attributes"},
    {3, 5, "libpcp_nl_handle_pcp: peer: missing attribute (map)"},
    {3, 6, "libpcp_nl_handle_pcp: peer: missing attribute (map)"},
    {3, 7, "libpcp_nl_handle_pcp: peer: missing attribute (map)"},
    {3, 8, "libpcp_nl_handle_pcp: peer: missing attribute (map)"},
    {3, 9, "libpcp_nl_handle_pcp: peer: missing attribute (map)"},
    {3, 10, "libpcp_nl_handle_pcp: peer: missing attribute (peer)"},
    {3, 11, "libpcp_nl_handle_pcp: peer: missing attribute (peer)"},
};

class MissingAttribute : public MalformedReply, public testing::WithParamInterface<missing_case> {};

TEST_P(MissingAttribute, IsRefused) {
  on_thread([&] {
    make_items();
    const missing_case &c = GetParam();
    for (bool cut_short : {false, true}) {
      std::vector<reply_attr> attrs = golden(c.cmd == 1 ? 2 : c.cmd);
      for (auto it = attrs.begin(); it != attrs.end(); ++it) {
        if (it->type != c.type) continue;
        if (cut_short)
          it->payload.pop_back();
        else
          attrs.erase(it);
        break;
      }
      if (c.type != 1) attrs.insert(attrs.begin(), reply_attr{1, u32(600)});  // a usable first attribute
      zvtest::LogCapture log;
      EXPECT_EQ(handle(build(c.cmd, attrs)), -1) << "cut short " << cut_short;
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.message}) << "cut short " << cut_short;
      expect_nothing_changed();
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingAttribute, testing::ValuesIn(MISSING_CASES));

// Every length short of the whole message, on a copy of exactly that many
// bytes: refused, one line, nothing applied. The golden replies end with a
// required attribute, so no shorter length is a complete reply.
TEST_F(MalformedReply, EveryShorterLengthIsRefused) {
  on_thread([&] {
    make_items();
    for (uint8_t cmd : {uint8_t{2}, uint8_t{3}}) {
      // Optional attributes first, so that cuts run through them as well.
      std::vector<reply_attr> attrs = {{24, {}}, {20, {120}}, {12, {1, 2}}};
      for (const auto &a : golden(cmd)) attrs.push_back(a);
      const bytes whole = build(cmd, attrs);
      for (size_t n = 4; n < whole.size(); n++) {
        bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        uint32_t len = static_cast<uint32_t>(n);
        std::memcpy(cut.data(), &len, 4);
        zvtest::LogCapture log;
        ASSERT_EQ(handle(cut), -1) << "cmd " << int(cmd) << " length " << n;
        ASSERT_EQ(log.lines().size(), 1u) << "length " << n;
        const std::string line = log.lines()[0];
        EXPECT_EQ(line.rfind("libpcp_nl_handle_pcp: ", 0), 0u) << line;
        if (n < 20) {
          EXPECT_EQ(line, "libpcp_nl_handle_pcp: msg too small");
        }
        expect_nothing_changed();
      }
    }
  });
}

struct broken_case {
  const char *name;
  std::function<bytes(bytes)> breaks;  // the golden MAP reply, broken
  int result;
  const char *message;  // nullptr: nothing logged
};
void PrintTo(const broken_case &c, std::ostream *os) {
  *os << c.name;
}

// Netlink numbers are in host order: a 16-bit attribute field, the
// 32-bit message length.
bytes set16(bytes b, size_t at, uint16_t v) {
  std::memcpy(&b[at], &v, 2);
  return b;
}
bytes set_msg_len(bytes b, uint32_t v) {
  std::memcpy(&b[0], &v, 4);
  return b;
}

const broken_case BROKEN_CASES[] = {
    {"no_attributes", [](bytes b) { return set_msg_len(b, 20); }, -1,
     "libpcp_nl_handle_pcp: missing standard attributes"},
    {"three_bytes_of_attributes", [](bytes b) { return set_msg_len(b, 23); }, -1,
     "libpcp_nl_handle_pcp: missing standard attributes"},
    // The first attribute (1, at 20) claims fewer than 4 bytes, or more
    // than there are.
    {"first_attribute_too_short", [](bytes b) { return set16(b, 20, 3); }, -1,
     "libpcp_nl_handle_pcp: missing standard attributes"},
    {"first_attribute_runs_past_the_end", [](bytes b) { return set16(b, 20, 0xfff0); }, -1,
     "libpcp_nl_handle_pcp: missing standard attributes"},
    // A broken later attribute ends the reading: what follows it is
    // missing (2 at 28 is followed by 3, 4, ...).
    {"later_attribute_too_short_ends_the_reading", [](bytes b) { return set16(b, 28, 2); }, -1,
     "libpcp_nl_handle_pcp: missing standard attributes"},
    // Types above 24 are passed over; the nested and byte-order flags are
    // not part of the type.
    {"unknown_type_is_passed_over", [](bytes b) { return set16(b, 20 + 2, 1 | 0x4000); }, 0, nullptr},
    {"type_above_24", [](bytes b) { return set16(b, 20 + 2, 25); }, -1,
     "libpcp_nl_handle_pcp: missing standard attributes"},
};

class BrokenReply : public MalformedReply, public testing::WithParamInterface<broken_case> {};

TEST_P(BrokenReply, IsHandledAsExpected) {
  on_thread([&] {
    make_items();
    const broken_case &c = GetParam();
    bytes msg = c.breaks(build(2, golden(2)));
    zvtest::LogCapture log;
    EXPECT_EQ(handle(msg), c.result);
    EXPECT_EQ(log.lines(), c.message != nullptr ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    if (c.result != 0) expect_nothing_changed();
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenReply, testing::ValuesIn(BROKEN_CASES),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(MalformedReply, NullMessageIsRefused) {
  on_thread([&] { EXPECT_EQ(libpcp_nl_handle_pcp(nullptr), -1); });
}

}  // namespace
