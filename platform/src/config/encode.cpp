// Encoding of a described record into the caller's buffer.
//
// The buffer holds one CBOR map (RFC 8949) with one entry per field, in
// descriptor order, keyed by the field's name:
//   numbers        unsigned or negative integers
//   booleans       true / false
//   enumerations   the value's name as a text ("pcpitemstate_active"); a
//                  value missing from the table as its integer
//   texts          a text string; a text that is not valid UTF-8 as a byte
//                  string, so that strict CBOR readers still accept the map
//   addresses      a map {"family": integer, "addr": 16-byte string}; an
//                  IPv4 address sits in the first four bytes, in network
//                  byte order, the other twelve are zero
// Every item is written in its shortest form straight into the buffer (the
// bytes libcbor's encoders would write); nothing is allocated.
#include <arpa/inet.h>

#include <climits>
#include <cstring>

#include "config/config_type.h"
#include "zvrt/addr.h"
#include "zvrt/config.h"

namespace {

using namespace zvrt::config;

// CBOR major types.
constexpr unsigned kUint = 0, kNegint = 1, kBytes = 2, kText = 3, kMap = 5;

// Copies n bytes (at most 32) with a few fixed-size moves, overlapping
// where n is not a power of two: the field names and values of a record are
// short, and a general copy of a variable length costs more to start than
// to run.
inline void copy_short(unsigned char *to, const void *from, size_t n) {
  const auto *f = static_cast<const unsigned char *>(from);
  if (n >= 16) {
    std::memcpy(to, f, 16);
    std::memcpy(to + n - 16, f + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, f, 8);
    std::memcpy(to + n - 8, f + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, f, 4);
    std::memcpy(to + n - 4, f + n - 4, 4);
  } else if (n != 0) {
    to[0] = f[0];
    to[n / 2] = f[n / 2];
    to[n - 1] = f[n - 1];
  }
}

inline void copy_bytes(unsigned char *to, const void *from, size_t n) {
  if (n <= 32)
    copy_short(to, from, n);
  else
    std::memcpy(to, from, n);
}

struct writer {
  unsigned char *buf;
  size_t size;
  size_t pos = 0;
  bool ok = true;

  // Room for n more bytes; marks the writer failed when there is none.
  bool room(size_t n) {
    if (ok && n <= size - pos) return true;
    ok = false;
    return false;
  }
  // An item's head in its shortest form (what libcbor's encoders write).
  void head(unsigned major, uint64_t v) {
    unsigned char m = static_cast<unsigned char>(major << 5);
    if (v < 24) {
      if (!room(1)) return;
      buf[pos++] = static_cast<unsigned char>(m | v);
      return;
    }
    size_t n = v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffffu ? 5 : 9;
    if (!room(n)) return;
    unsigned char *at = buf + pos;
    pos += n;
    at[0] = static_cast<unsigned char>(m | (n == 2 ? 24 : n == 3 ? 25 : n == 5 ? 26 : 27));
    for (size_t i = n - 1; i >= 1; i--, v >>= 8) at[i] = static_cast<unsigned char>(v);
  }
  void raw(const void *p, size_t n) {
    if (!room(n)) return;
    copy_bytes(buf + pos, p, n);
    pos += n;
  }
  void uint(uint64_t v) { head(kUint, v); }
  void sint(int64_t v) {
    if (v >= 0)
      head(kUint, static_cast<uint64_t>(v));
    else
      head(kNegint, static_cast<uint64_t>(-(v + 1)));
  }
  void text(const char *s, size_t n) {
    if (n < 24) {
      // Head and text in one move.
      if (!room(n + 1)) return;
      buf[pos] = static_cast<unsigned char>(kText << 5 | n);
      copy_short(buf + pos + 1, s, n);
      pos += n + 1;
      return;
    }
    head(kText, n);
    raw(s, n);
  }
  void text(const char *s) { text(s, std::strlen(s)); }
  void bytes(const void *p, size_t n) {
    head(kBytes, n);
    raw(p, n);
  }
  void boolean(bool v) {
    if (!room(1)) return;
    buf[pos++] = v ? 0xf5 : 0xf4;
  }
  void map(size_t n) { head(kMap, n); }
};

const char *enum_name(const config_enumval *vals, int value) {
  for (; vals->name != nullptr; vals++)
    if (vals->value == value) return vals->name;
  return nullptr;
}

void put_inaddr(writer &w, const inaddr &a) {
  if (a.family < 0 || a.family >= 24) {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, a.a.ip6, 16);
    w.map(2);
    w.text("family", 6);
    w.sint(a.family);
    w.text("addr", 4);
    w.bytes(bytes, sizeof bytes);
    return;
  }
  // {"family": f, "addr": 16 bytes}, f a one-byte integer: 31 bytes.
  static constexpr unsigned char kHead[] = {0xa2, 0x66, 'f', 'a', 'm', 'i', 'l', 'y'};
  static constexpr unsigned char kAddr[] = {0x64, 'a', 'd', 'd', 'r', 0x50};
  constexpr size_t kLen = sizeof kHead + 1 + sizeof kAddr + 16;
  if (!w.room(kLen)) return;
  unsigned char *at = w.buf + w.pos;
  std::memcpy(at, kHead, sizeof kHead);
  at[sizeof kHead] = static_cast<unsigned char>(a.family);
  std::memcpy(at + sizeof kHead + 1, kAddr, sizeof kAddr);
  unsigned char *addr = at + sizeof kHead + 1 + sizeof kAddr;
  if (a.family == AF_INET) {
    uint32_t net = htonl(a.a.ip4);
    std::memset(addr, 0, 16);
    std::memcpy(addr, &net, 4);
  } else {
    std::memcpy(addr, a.a.ip6, 16);
  }
  w.pos += kLen;
}

void put_field(writer &w, const void *rec, const config_field &f) {
  const auto *base = static_cast<const unsigned char *>(rec);
  switch (f.type) {
    case CONFIG_T_ENUM: {
      int32_t v;
      std::memcpy(&v, base + f.offset, 4);
      const char *name = enum_name(f.enumvals, v);
      if (name != nullptr)
        w.text(name);
      else
        w.sint(v);
      break;
    }
    case CONFIG_T_INT: {
      int32_t v;
      std::memcpy(&v, base + f.offset, 4);
      w.sint(v);
      break;
    }
    case CONFIG_T_BOOL:
      w.boolean(load_u32(rec, f) != 0);
      break;
    case CONFIG_T_TEXT: {
      const char *s = *text_slot(rec, f);
      if (s == nullptr) s = "";
      size_t n = std::strlen(s);
      if (utf8_valid(reinterpret_cast<const unsigned char *>(s), n))
        w.text(s, n);
      else
        w.bytes(s, n);
      break;
    }
    case CONFIG_T_INADDR: {
      inaddr a;
      std::memcpy(&a, base + f.offset, sizeof a);
      put_inaddr(w, a);
      break;
    }
    default:  // the unsigned kinds
      w.uint(load_u32(rec, f));
      break;
  }
}

// The lengths of the field names of the record type the thread encoded
// last: a type that comes with a type slot lives as long as the process
// (its slot holds it), so its names need measuring only once, not at
// every record.
struct name_lengths {
  const config_descriptor *d = nullptr;
  size_t n = 0;
  uint8_t len[kMaxFields];
};
thread_local name_lengths t_names;

// The number of t's fields (*n) and the lengths of their names, or null
// when one does not fit the table.
const uint8_t *names_of(const config_descriptor *t, size_t *n) {
  name_lengths &c = t_names;
  if (c.d == t) {
    *n = c.n;
    return c.len;
  }
  *n = field_count(t);
  if (*n > kMaxFields) return nullptr;
  c.d = nullptr;
  for (size_t i = 0; i < *n; i++) {
    size_t l = std::strlen(t->fields[i].name);
    if (l > UINT8_MAX) return nullptr;
    c.len[i] = static_cast<uint8_t>(l);
  }
  c.d = t;
  c.n = *n;
  return c.len;
}

}  // namespace

extern "C" ZVRT_API int config_cfg2buf(const void *rec, void *buf, size_t size, const config_descriptor *d,
                                       void **typeslot, const config_descriptor *d2) {
  const config_descriptor *t = resolve(d, typeslot, d2, "config_cfg2buf");
  if (t == nullptr || rec == nullptr || (buf == nullptr && size != 0)) return -1;
  writer w{static_cast<unsigned char *>(buf), size < INT_MAX ? size : static_cast<size_t>(INT_MAX)};
  size_t n = 0;
  const uint8_t *lens = typeslot != nullptr ? names_of(t, &n) : nullptr;
  if (typeslot == nullptr) n = field_count(t);
  w.map(n);
  for (size_t i = 0; i < n && w.ok; i++) {
    if (lens != nullptr)
      w.text(t->fields[i].name, lens[i]);
    else
      w.text(t->fields[i].name);
    put_field(w, rec, t->fields[i]);
  }
  if (!w.ok) return -1;
  return static_cast<int>(w.pos);
}
