// Record serialiser: round trips, the wire format, malformed input, the
// size bound, the type slot and allocation failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "support/zvtest.h"

namespace {

// A record with a field of every type.
struct sample {
  uint32_t count;
  uint32_t on;
  int32_t delta;
  uint8_t small;
  uint16_t port;
  inaddr v4;
  inaddr v6;
  char *name;
  uint32_t secs;
  int32_t state;
  uint32_t bits;
  inaddr none;
  char *note;
};

const config_enumval kStates[] = {{"sample_idle", 0}, {"sample_busy", 1}, {"sample_gone", 7}, {nullptr, 0}};

#define ROW(field, type) \
  { #field, type, nullptr, nullptr, offsetof(sample, field), sizeof(sample::field), 2 }
const config_field kFields[] = {
    ROW(count, CONFIG_T_UINT32),
    ROW(on, CONFIG_T_BOOL),
    ROW(delta, CONFIG_T_INT),
    ROW(small, CONFIG_T_UINT8),
    ROW(port, CONFIG_T_UINT16),
    ROW(v4, CONFIG_T_INADDR),
    ROW(v6, CONFIG_T_INADDR),
    ROW(name, CONFIG_T_TEXT),
    ROW(secs, CONFIG_T_SECS),
    {"state", CONFIG_T_ENUM, "samplestate", kStates, offsetof(sample, state), sizeof(int32_t), 2},
    ROW(bits, CONFIG_T_FLAGS),
    ROW(none, CONFIG_T_INADDR),
    ROW(note, CONFIG_T_TEXT),
    {nullptr, 0, nullptr, nullptr, 0, 0, 0},
};
#undef ROW

const config_descriptor kSample = {"sample", 2, kFields, sizeof(sample), 10};
void *g_slot = nullptr;

// Hand-written CBOR for inputs the encoder never makes.
struct cbor {
  std::vector<uint8_t> b;
  cbor &head(int major, uint64_t v) {
    uint8_t m = static_cast<uint8_t>(major << 5);
    if (v < 24) {
      b.push_back(m | static_cast<uint8_t>(v));
    } else if (v <= 0xff) {
      b.insert(b.end(), {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(v)});
    } else if (v <= 0xffff) {
      b.insert(b.end(), {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    } else if (v <= 0xffffffff) {
      b.push_back(m | 26);
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    } else {
      b.push_back(m | 27);
      for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    }
    return *this;
  }
  cbor &u(uint64_t v) { return head(0, v); }
  cbor &neg(uint64_t n) { return head(1, n); }  // the value -1 - n
  cbor &bytes(const std::vector<uint8_t> &v) {
    head(2, v.size());
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  cbor &text(const std::string &s) {
    head(3, s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  cbor &arr(uint64_t n) { return head(4, n); }
  cbor &map(uint64_t n) { return head(5, n); }
  cbor &tag(uint64_t n) { return head(6, n); }
  cbor &raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  cbor &addr(int family, const std::vector<uint8_t> &a) {
    return map(2).text("family").u(family).text("addr").bytes(a);
  }
};

std::vector<uint8_t> zeros16() {
  return std::vector<uint8_t>(16, 0);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { live_ = zvrt_alloc_live(); }
  void TearDown() override {
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(zvrt_alloc_live(), live_) << "blocks leaked";
  }

  static sample *fresh() { return static_cast<sample *>(config_getcfg(&kSample, &g_slot, &kSample)); }
  static void release(sample *r) {
    void *slot = r;
    EXPECT_EQ(config_freestruct(&kSample, &slot), 0);
    EXPECT_EQ(slot, nullptr);
  }
  static sample *decode(const std::vector<uint8_t> &b) {
    return static_cast<sample *>(config_buf2cfg(b.data(), b.size(), &kSample, &g_slot, &kSample));
  }
  static std::vector<uint8_t> encode(const sample *r, size_t size = 16384) {
    std::vector<uint8_t> buf(size);
    int n = config_cfg2buf(r, buf.data(), buf.size(), &kSample, &g_slot, &kSample);
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  static void set_text(char **slot, const char *text) {
    zv_free(*slot);
    *slot = zv_strdup(text);
  }
  static sample *filled() {
    sample *r = fresh();
    r->count = 0xfedcba98;
    r->on = 1;
    r->delta = -123456;
    r->small = 200;
    r->port = 65535;
    r->v4.family = AF_INET;
    r->v4.a.ip4 = 0xc0000201;  // 192.0.2.1
    r->v6.family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::5351", r->v6.a.ip6);
    set_text(&r->name, "MAP 192.0.2.1:80 \xc3\xa9t\xc3\xa9");
    r->secs = 184549375;
    r->state = 7;
    r->bits = 5;
    set_text(&r->note, "");
    return r;
  }
  static void expect_same_addr(const inaddr &x, const inaddr &y) {
    EXPECT_EQ(x.family, y.family);
    EXPECT_EQ(0, std::memcmp(&x.a, &y.a, sizeof x.a));
  }
  static void expect_equal(const sample *a, const sample *b) {
    EXPECT_EQ(a->count, b->count);
    EXPECT_EQ(a->on, b->on);
    EXPECT_EQ(a->delta, b->delta);
    EXPECT_EQ(a->small, b->small);
    EXPECT_EQ(a->port, b->port);
    expect_same_addr(a->v4, b->v4);
    expect_same_addr(a->v6, b->v6);
    expect_same_addr(a->none, b->none);
    ASSERT_NE(b->name, nullptr);
    ASSERT_NE(b->note, nullptr);
    EXPECT_STREQ(a->name, b->name);
    EXPECT_STREQ(a->note, b->note);
    EXPECT_EQ(a->secs, b->secs);
    EXPECT_EQ(a->state, b->state);
    EXPECT_EQ(a->bits, b->bits);
  }

  long live_ = 0;
};

TEST_F(ConfigTest, RoundTripOfEveryFieldType) {
  sample *r = filled();
  auto buf = encode(r);
  sample *back = decode(buf);
  ASSERT_NE(back, nullptr);
  expect_equal(r, back);
  release(back);
  release(r);
}

TEST_F(ConfigTest, RoundTripOfDefaultsWithEmptyTextsAndZeroAddresses) {
  sample *r = fresh();
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->name, nullptr);
  EXPECT_STREQ(r->name, "");
  auto buf = encode(r);
  sample *back = decode(buf);
  ASSERT_NE(back, nullptr);
  expect_equal(r, back);
  EXPECT_EQ(back->v4.family, 0);
  release(back);
  release(r);
}

TEST_F(ConfigTest, TextThatIsNotUtf8TravelsAsBytes) {
  sample *r = fresh();
  set_text(&r->name, "\xff\xfe raw");
  auto buf = encode(r);
  // key "name", then a byte string (major type 2) of 6 bytes.
  const std::string key = "\x64name";
  auto at = std::search(buf.begin(), buf.end(), key.begin(), key.end());
  ASSERT_NE(at, buf.end());
  EXPECT_EQ(*(at + key.size()), 0x46);
  sample *back = decode(buf);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->name, "\xff\xfe raw");
  release(back);
  release(r);
}

// The bytes any CBOR reader sees: one map keyed by field names, the
// enumeration by its name, addresses as {family, 16 bytes}.
TEST_F(ConfigTest, WireFormatIsAMapKeyedByFieldNames) {
  struct tiny {
    int32_t state;
    inaddr where;
    uint16_t port;
  };
  const config_field rows[] = {
      {"state", CONFIG_T_ENUM, "samplestate", kStates, offsetof(tiny, state), 4, 2},
      {"where", CONFIG_T_INADDR, nullptr, nullptr, offsetof(tiny, where), sizeof(inaddr), 2},
      {"port", CONFIG_T_UINT16, nullptr, nullptr, offsetof(tiny, port), 2, 2},
      {nullptr, 0, nullptr, nullptr, 0, 0, 0},
  };
  const config_descriptor desc = {"tiny", 2, rows, sizeof(tiny), 10};
  tiny t{};
  t.state = 1;
  t.where.family = AF_INET;
  t.where.a.ip4 = 0xc0000201;
  t.port = 5351;
  uint8_t buf[128];
  int n = config_cfg2buf(&t, buf, sizeof buf, &desc, nullptr, nullptr);
  std::vector<uint8_t> want = cbor()
                                  .map(3)
                                  .text("state")
                                  .text("sample_busy")
                                  .text("where")
                                  .addr(2, {192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                                  .text("port")
                                  .u(5351)
                                  .b;
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), want);
}

// Field names and texts of every length up to well past the short forms,
// numbers at each width boundary and addresses of every family: each
// comes out as exactly the bytes a CBOR writer makes (texts and names are
// copied in pieces, so a piece too few or too many shows here).
TEST_F(ConfigTest, NamesTextsNumbersAndAddressesOfEveryLengthAreWrittenExactly) {
  struct rec {
    char *text;
    int32_t number;
    inaddr where;
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  const int32_t numbers[] = {0, 23, 24, 255, 256, 65535, 65536, INT32_MAX, -1, -24, -25, -256, -257, INT32_MIN};
  const int families[] = {0, AF_INET, AF_INET6, 23, 24, 255, -1};
  for (size_t len = 0; len <= 40; len++) {
    const std::string name = letters.substr(0, len + 1), text = letters.substr(len % 7, len);
    const config_field rows[] = {
        {name.c_str(), CONFIG_T_TEXT, nullptr, nullptr, offsetof(rec, text), sizeof(char *), 2},
        {"n", CONFIG_T_INT, nullptr, nullptr, offsetof(rec, number), 4, 2},
        {"w", CONFIG_T_INADDR, nullptr, nullptr, offsetof(rec, where), sizeof(inaddr), 2},
        {nullptr, 0, nullptr, nullptr, 0, 0, 0},
    };
    const config_descriptor desc = {"lengths", 2, rows, sizeof(rec), 10};
    rec r{};
    r.text = const_cast<char *>(text.c_str());
    r.number = numbers[len % std::size(numbers)];
    r.where.family = families[len % std::size(families)];
    for (int i = 0; i < 16; i++) r.where.a.ip6[i] = static_cast<uint8_t>(0xa0 + i + len);
    std::vector<uint8_t> addr(r.where.a.ip6, r.where.a.ip6 + 16);
    if (r.where.family == AF_INET) {
      uint32_t net = htonl(r.where.a.ip4);
      addr.assign(16, 0);
      std::memcpy(addr.data(), &net, 4);
    }
    cbor want;
    want.map(3).text(name).text(text).text("n");
    if (r.number >= 0)
      want.u(static_cast<uint64_t>(r.number));
    else
      want.neg(static_cast<uint64_t>(-(static_cast<int64_t>(r.number) + 1)));
    want.text("w").map(2).text("family");
    if (r.where.family >= 0)
      want.u(static_cast<uint64_t>(r.where.family));
    else
      want.neg(static_cast<uint64_t>(-(r.where.family + 1)));
    want.text("addr").bytes(addr);
    // A buffer with bytes to spare behind the record, which must stay as
    // they were.
    std::vector<uint8_t> buf(want.b.size() + 64, 0x5a);
    int n = config_cfg2buf(&r, buf.data(), buf.size(), &desc, nullptr, nullptr);
    ASSERT_EQ(n, static_cast<int>(want.b.size())) << "length " << len;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), want.b) << "length " << len;
    EXPECT_EQ(std::count(buf.begin() + n, buf.end(), 0x5a), 64) << "length " << len;
    // Exactly the record's size fits; a byte less does not.
    EXPECT_EQ(config_cfg2buf(&r, buf.data(), want.b.size(), &desc, nullptr, nullptr), n) << "length " << len;
    EXPECT_LT(config_cfg2buf(&r, buf.data(), want.b.size() - 1, &desc, nullptr, nullptr), 0) << "length " << len;
  }
}

// Records of two types encoded in turn, each through its type slot, carry
// each its own field names, whatever type the thread encoded before.
TEST_F(ConfigTest, NamesStayTheirTypesWhenTypesAlternate) {
  struct pair_rec {
    uint16_t a;
    uint16_t b;
  };
  const config_field short_rows[] = {
      {"a", CONFIG_T_UINT16, nullptr, nullptr, offsetof(pair_rec, a), 2, 2},
      {"b", CONFIG_T_UINT16, nullptr, nullptr, offsetof(pair_rec, b), 2, 2},
      {nullptr, 0, nullptr, nullptr, 0, 0, 0},
  };
  const config_field long_rows[] = {
      {"first_of_the_pair", CONFIG_T_UINT16, nullptr, nullptr, offsetof(pair_rec, a), 2, 2},
      {"second", CONFIG_T_UINT16, nullptr, nullptr, offsetof(pair_rec, b), 2, 2},
      {nullptr, 0, nullptr, nullptr, 0, 0, 0},
  };
  static const config_descriptor short_desc = {"short", 2, short_rows, sizeof(pair_rec), 10};
  static const config_descriptor long_desc = {"long", 2, long_rows, sizeof(pair_rec), 10};
  static void *short_slot = nullptr, *long_slot = nullptr;
  pair_rec r{7, 300};
  const std::vector<uint8_t> want_short = cbor().map(2).text("a").u(7).text("b").u(300).b;
  const std::vector<uint8_t> want_long = cbor().map(2).text("first_of_the_pair").u(7).text("second").u(300).b;
  for (int round = 0; round < 3; round++) {
    for (bool is_long : {false, true, true, false}) {
      uint8_t buf[128];
      int n = config_cfg2buf(&r, buf, sizeof buf, is_long ? &long_desc : &short_desc,
                             is_long ? &long_slot : &short_slot, nullptr);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), is_long ? want_long : want_short) << round;
    }
  }
}

TEST_F(ConfigTest, EveryTruncationIsRefused) {
  sample *r = filled();
  auto buf = encode(r);
  for (size_t len = 0; len < buf.size(); len++)
    EXPECT_EQ(config_buf2cfg(buf.data(), len, &kSample, &g_slot, &kSample), nullptr) << "length " << len;
  release(r);
}

TEST_F(ConfigTest, EncodingThatDoesNotFitIsNegative) {
  sample *r = filled();
  auto buf = encode(r);
  std::vector<uint8_t> small(buf.size());
  for (size_t size = 0; size < buf.size(); size++)
    EXPECT_LT(config_cfg2buf(r, small.data(), size, &kSample, &g_slot, &kSample), 0) << "size " << size;
  EXPECT_EQ(config_cfg2buf(r, small.data(), buf.size(), &kSample, &g_slot, &kSample), static_cast<int>(buf.size()));
  // A record larger than the event limit.
  set_text(&r->note, std::string(20000, 'x').c_str());
  std::vector<uint8_t> limit(16384);
  EXPECT_LT(config_cfg2buf(r, limit.data(), limit.size(), &kSample, &g_slot, &kSample), 0);
  release(r);
}

struct malformed_case {
  const char *what;
  std::vector<uint8_t> bytes;
};

class ConfigMalformed : public ConfigTest, public ::testing::WithParamInterface<malformed_case> {};

TEST_P(ConfigMalformed, GivesNoRecord) {
  EXPECT_EQ(decode(GetParam().bytes), nullptr) << GetParam().what;
}

// A value nested `depth` arrays deep.
cbor &nest(cbor &c, int depth) {
  for (int i = 0; i < depth; i++) c.arr(1);
  return c.u(0);
}

std::vector<uint8_t> nested_arrays(int depth) {
  cbor c;
  c.map(1).text("unknown");
  return nest(c, depth).b;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConfigMalformed,
    ::testing::Values(
        malformed_case{"not a map", cbor().arr(0).b}, malformed_case{"an integer", cbor().u(3).b},
        malformed_case{"garbage", {0xff, 0x00, 0x13, 0x37}}, malformed_case{"reserved additional info", {0xa1, 0x1c}},
        malformed_case{"integer key", cbor().map(1).u(1).u(1).b},
        malformed_case{"text for a number", cbor().map(1).text("count").text("12").b},
        malformed_case{"negative for unsigned", cbor().map(1).text("count").neg(0).b},
        malformed_case{"uint8 out of range", cbor().map(1).text("small").u(256).b},
        malformed_case{"uint16 out of range", cbor().map(1).text("port").u(65536).b},
        malformed_case{"uint32 out of range", cbor().map(1).text("count").u(0x100000000ull).b},
        malformed_case{"int below range", cbor().map(1).text("delta").neg(0x80000000ull).b},
        malformed_case{"int above range", cbor().map(1).text("delta").u(0x80000000ull).b},
        malformed_case{"bool of 2", cbor().map(1).text("on").u(2).b},
        malformed_case{"text with NUL", cbor().map(1).text("name").text(std::string("a\0b", 3)).b},
        malformed_case{"address of 4 bytes", cbor().map(1).text("v4").addr(2, {1, 2, 3, 4}).b},
        malformed_case{"address not a map", cbor().map(1).text("v4").bytes(zeros16()).b},
        malformed_case{"address family negative",
                       cbor().map(1).text("v4").map(2).text("family").neg(1).text("addr").bytes(zeros16()).b},
        malformed_case{"address family twice",
                       cbor().map(1).text("v4").map(2).text("family").u(2).text("family").u(2).b},
        malformed_case{"field named twice", cbor().map(2).text("count").u(1).text("count").u(2).b},
        malformed_case{"tag on a known value", cbor().map(1).text("count").tag(1).u(1).b},
        malformed_case{"byte after the map", cbor().map(0).u(0).b},
        malformed_case{"map count beyond the input", cbor().map(1000).text("count").u(1).b},
        malformed_case{"huge map count", cbor().map(0xffffffffffffffffull).b},
        malformed_case{"huge array count in a skipped value", cbor().map(1).text("x").arr(0xffffffffull).u(1).b},
        malformed_case{"huge text length", cbor().map(1).text("name").head(3, 0xfffffffffffffull).b},
        malformed_case{"break in a definite map", cbor().map(1).raw({0xff}).b},
        malformed_case{"break after a key", cbor().raw({0xbf}).text("count").raw({0xff}).b},
        malformed_case{"skipped map with a key alone", cbor().map(1).text("x").raw({0xbf, 0x01, 0xff}).b},
        malformed_case{"integer chunk in an indefinite text", cbor().map(1).text("x").raw({0x7f, 0x01, 0xff}).b},
        malformed_case{"tag then break", cbor().map(1).text("x").raw({0x9f, 0xc1, 0xff}).b},
        malformed_case{"nesting deeper than the skip stack", nested_arrays(17)},
        malformed_case{"unterminated indefinite map", cbor().raw({0xbf}).text("count").u(1).b}));

TEST_F(ConfigTest, UnknownKeysAreSkippedAndMissingKeysKeepDefaults) {
  cbor c;
  c.map(6);
  c.text("future").raw({0x82, 0xa1, 0x61, 'k', 0x9f, 0xf4, 0xf6, 0xff, 0xc1, 0x1a, 1, 2, 3, 4});  // nested values
  c.text("port").u(5351);
  c.text("later").raw({0x7f, 0x61, 'a', 0x61, 'b', 0xff});  // indefinite text
  c.text("state").text("sample_busy");
  c.text("v4").map(3).text("addr").bytes({10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  c.text("extra").u(1).text("family").u(2);
  nest(c.text("deep"), 16);  // as deep as the skip stack goes
  sample *r = decode(c.b);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->port, 5351);
  EXPECT_EQ(r->state, 1);
  EXPECT_EQ(r->v4.family, AF_INET);
  EXPECT_EQ(r->v4.a.ip4, 0x0a000001u);
  EXPECT_EQ(r->count, 0u);
  ASSERT_NE(r->name, nullptr);
  EXPECT_STREQ(r->name, "");
  release(r);
}

TEST_F(ConfigTest, OtherWritersFormsAreAccepted) {
  cbor c;
  c.raw({0xbf});  // indefinite map, fields in another order
  c.text("note").bytes({'h', 'i'});
  c.text("on").u(1);
  c.text("state").text("sample_unheard_of");  // keeps the default
  c.text("bits").u(3);
  c.text("delta").neg(0x7fffffff);  // INT32_MIN
  c.text("v6").raw({0xbf}).text("family").u(10).text("addr").bytes(std::vector<uint8_t>(16, 0xab)).raw({0xff});
  c.raw({0xff});
  sample *r = decode(c.b);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->note, "hi");
  EXPECT_EQ(r->on, 1u);
  EXPECT_EQ(r->state, 0);
  EXPECT_EQ(r->bits, 3u);
  EXPECT_EQ(r->delta, INT32_MIN);
  EXPECT_EQ(r->v6.family, AF_INET6);
  EXPECT_EQ(r->v6.a.ip6[15], 0xab);
  release(r);

  sample *n = decode(cbor().map(1).text("state").u(7).b);  // an enumeration by number
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->state, 7);
  auto buf = encode(n);
  sample *again = decode(buf);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->state, 7);
  release(again);
  release(n);
}

// A number that is no value of the enumeration decodes as the field's
// default: readers switch over the field and index tables by it.
TEST_F(ConfigTest, EnumerationNumberOutsideItsValuesKeepsTheDefault) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"negative", cbor().map(1).text("state").neg(8).b},  // -9
      {"between two values", cbor().map(1).text("state").u(2).b},
      {"above every value", cbor().map(1).text("state").u(42).b},
      {"INT32_MIN", cbor().map(1).text("state").neg(0x7fffffff).b},
      {"INT32_MAX", cbor().map(1).text("state").u(0x7fffffff).b},
  };
  for (const Case &c : cases) {
    sample *r = decode(c.bytes);
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->state, 0) << c.what;
    release(r);
  }
}

// Every single-byte change of a valid encoding gives a record or none;
// ASan and the balance check in TearDown catch the rest.
TEST_F(ConfigTest, CorruptedBytesNeverCrashOrLeak) {
  sample *r = filled();
  auto good = encode(r);
  release(r);
  const uint8_t subst[] = {0x00, 0x17, 0x18, 0x1b, 0x1f, 0x40, 0x5f, 0x7f, 0x9f, 0xbf, 0xc0, 0xf5, 0xf9, 0xfb, 0xff};
  for (size_t i = 0; i < good.size(); i++) {
    for (uint8_t s : subst) {
      auto bad = good;
      bad[i] = s;
      sample *x = decode(bad);
      if (x != nullptr) release(x);
    }
  }
}

TEST_F(ConfigTest, DeepCopyOwnsItsTexts) {
  sample *r = filled();
  void *src = r;
  void *dst = nullptr;
  ASSERT_EQ(config_copystruct(&kSample, &src, &dst), 0);
  auto *c = static_cast<sample *>(dst);
  expect_equal(r, c);
  EXPECT_NE(c->name, r->name);
  release(r);
  EXPECT_STREQ(c->name, "MAP 192.0.2.1:80 \xc3\xa9t\xc3\xa9");
  release(c);
}

TEST_F(ConfigTest, AllocationFailuresGiveNoRecordAndLoseNothing) {
  sample *r = filled();
  auto buf = encode(r);
  for (unsigned long nth = 1; nth <= 4; nth++) {
    zvrt_alloc_fail_nth(nth);
    sample *x = decode(buf);
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(x, nullptr) << "failing allocation " << nth;
    if (x != nullptr) release(x);

    void *src = r;
    void *dst = nullptr;
    zvrt_alloc_fail_nth(nth);
    int rc = config_copystruct(&kSample, &src, &dst);
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(rc, nth <= 3 ? -1 : 0) << "failing allocation " << nth;
    EXPECT_EQ(config_freestruct(&kSample, &dst), 0);

    zvrt_alloc_fail_nth(nth);
    void *empty = config_allocstruct(&kSample);
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(empty == nullptr, nth <= 3) << "failing allocation " << nth;
    config_freestruct(&kSample, &empty);
  }
  release(r);
}

TEST_F(ConfigTest, TypeSlotIsFilledOnceAndGuarded) {
  void *slot = nullptr;
  void *r = config_getcfg(&kSample, &slot, &kSample);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(slot, &kSample);
  config_freestruct(&kSample, &r);

  zvtest::LogCapture log;
  const config_descriptor other = {"other", 2, kFields, sizeof(sample), 10};
  EXPECT_EQ(config_getcfg(&other, &slot, &other), nullptr);
  EXPECT_TRUE(log.contains("the type slot belongs to another record type"));
  EXPECT_EQ(config_getcfg(&kSample, &slot, &other), nullptr);
}

struct bad_descriptor_case {
  const char *what;
  config_field row;
  const char *message;
};

class ConfigBadDescriptor : public ConfigTest, public ::testing::WithParamInterface<bad_descriptor_case> {};

TEST_P(ConfigBadDescriptor, IsRefusedWithAMessage) {
  const config_field rows[] = {GetParam().row, {nullptr, 0, nullptr, nullptr, 0, 0, 0}};
  const config_descriptor desc = {"broken", 2, rows, 16, 10};
  zvtest::LogCapture log;
  void *slot = nullptr;
  EXPECT_EQ(config_getcfg(&desc, &slot, &desc), nullptr) << GetParam().what;
  EXPECT_EQ(slot, nullptr);
  EXPECT_TRUE(log.contains(GetParam().message)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigBadDescriptor,
    ::testing::Values(
        bad_descriptor_case{"unknown type", {"x", 99, nullptr, nullptr, 0, 4, 2}, "broken.x: unknown type 99"},
        bad_descriptor_case{
            "wrong size", {"x", CONFIG_T_UINT16, nullptr, nullptr, 0, 4, 2}, "broken.x: size 4, type 14 needs 2"},
        bad_descriptor_case{
            "outside the record", {"x", CONFIG_T_UINT32, nullptr, nullptr, 14, 4, 2}, "broken.x: outside the record"},
        bad_descriptor_case{"enumeration without values",
                            {"x", CONFIG_T_ENUM, "e", nullptr, 0, 4, 2},
                            "broken.x: enumeration without values"}));

}  // namespace
