// Decoding of a buffer into a new described record.
//
// The buffer is read item by item with libcbor's streaming decoder
// (cbor_stream_decode), never with cbor_load: that one builds a tree and
// trusts the lengths an input declares. Here every callback feeds one item
// head into a small state machine that writes straight into the record, so
// decoding
//   - allocates nothing but the record and its texts (a text is never
//     larger than the input that holds it);
//   - does not recurse: values of unknown keys are skipped with a bounded
//     stack of open containers (kSkipDepth), deeper nesting is refused;
//   - refuses declared element counts that the input cannot hold.
// Any byte sequence gives a record or none.
//
// What is accepted (see encode.cpp for what is written): one map, its keys
// texts; keys the descriptor does not know are skipped with their values,
// fields missing from the map keep their default values; a field named
// twice, a value of the wrong kind or out of the field's range, a tag on a
// known value, or any byte after the map makes the input malformed. An
// enumeration name the table does not know leaves the field at its default
// (a newer sender may know more states); an integer is taken as is.
#include <arpa/inet.h>
#include <cbor.h>

#include <climits>
#include <cstring>

#include "config/config_type.h"
#include "zvrt/addr.h"
#include "zvrt/config.h"
#include "zvrt/mem.h"

namespace {

using namespace zvrt::config;

constexpr size_t kSkipDepth = 16;

enum class tok : uint8_t {
  uint,
  negint,
  bytes,
  text,
  bytes_indef,
  text_indef,
  array,
  array_indef,
  map,
  map_indef,
  tag,
  scalar,  // floats, null, undefined
  boolean,
  brk,
};

struct item {
  tok kind;
  uint64_t u = 0;  // integers, counts, tags; booleans as 0/1
  const unsigned char *p = nullptr;
  size_t n = 0;  // string length
};

enum class phase : uint8_t { start, key, value, addr_key, addr_value, done };

// What the decoder goes back to once a skipped value is complete.
enum class resume : uint8_t { after_value, after_addr_value };

struct skip_frame {
  uint64_t left;  // items still expected (definite containers)
  bool indef;
  bool is_map;
  bool odd;   // indefinite map: a key without its value so far
  tok chunk;  // indefinite string: the kind its chunks must have
};

struct decoder {
  const config_descriptor *d;
  void *rec;
  size_t nfields;
  size_t input_len;
  bool failed = false;
  phase ph = phase::start;

  uint64_t pairs_left = 0;
  bool indef = false;
  const config_field *field = nullptr;  // the current value's field, null = unknown
  size_t next_hint = 0;                 // row expected next (senders write in order)
  unsigned char seen[kMaxFields] = {};

  uint64_t addr_pairs_left = 0;
  bool addr_indef = false;
  int addr_key = 0;  // 0 unknown, 1 "family", 2 "addr"
  bool have_family = false;
  bool have_addr = false;
  int family = 0;
  unsigned char addr[16] = {};

  bool skipping = false;
  bool tag_pending = false;
  resume back = resume::after_value;
  size_t depth = 0;
  skip_frame stack[kSkipDepth] = {};
};

bool same(const item &it, const char *s) {
  size_t n = std::strlen(s);
  return it.n == n && std::memcmp(it.p, s, n) == 0;
}

void after_value(decoder &dec) {
  if (!dec.indef && --dec.pairs_left == 0)
    dec.ph = phase::done;
  else
    dec.ph = phase::key;
}

void finish_addr(decoder &dec) {
  inaddr a;
  std::memset(&a, 0, sizeof a);
  a.family = dec.family;
  if (dec.family == AF_INET) {
    uint32_t net;
    std::memcpy(&net, dec.addr, 4);
    a.a.ip4 = ntohl(net);
  } else {
    std::memcpy(a.a.ip6, dec.addr, 16);
  }
  std::memcpy(static_cast<unsigned char *>(dec.rec) + dec.field->offset, &a, sizeof a);
  after_value(dec);
}

void after_addr_value(decoder &dec) {
  if (!dec.addr_indef && --dec.addr_pairs_left == 0)
    finish_addr(dec);
  else
    dec.ph = phase::addr_key;
}

void resume_after_skip(decoder &dec) {
  dec.skipping = false;
  if (dec.back == resume::after_value)
    after_value(dec);
  else
    after_addr_value(dec);
}

// One item of a skipped value is complete: count it in the open
// containers, closing those that are full.
void complete_one(decoder &dec) {
  for (;;) {
    if (dec.depth == 0) {
      resume_after_skip(dec);
      return;
    }
    skip_frame &top = dec.stack[dec.depth - 1];
    if (top.indef) {
      if (top.is_map) top.odd = !top.odd;
      return;
    }
    if (--top.left > 0) return;
    dec.depth--;
  }
}

bool push(decoder &dec, const skip_frame &f) {
  if (dec.depth == kSkipDepth) return false;
  dec.stack[dec.depth++] = f;
  return true;
}

void skip_item(decoder &dec, const item &it) {
  if (it.kind == tok::tag) {
    dec.tag_pending = true;
    return;
  }
  if (it.kind == tok::brk) {
    if (dec.tag_pending || dec.depth == 0) {
      dec.failed = true;
      return;
    }
    skip_frame &top = dec.stack[dec.depth - 1];
    if (!top.indef || (top.is_map && top.odd)) {
      dec.failed = true;
      return;
    }
    dec.depth--;
    complete_one(dec);
    return;
  }
  dec.tag_pending = false;
  if (dec.depth > 0 && dec.stack[dec.depth - 1].chunk != tok::brk) {
    // Inside an indefinite string only definite chunks of its kind.
    if (it.kind != dec.stack[dec.depth - 1].chunk) dec.failed = true;
    return;
  }
  switch (it.kind) {
    case tok::array:
    case tok::map: {
      bool is_map = it.kind == tok::map;
      uint64_t items = it.u;
      if (items > dec.input_len || (is_map && items > dec.input_len / 2)) {
        dec.failed = true;
        return;
      }
      if (is_map) items *= 2;
      if (items == 0) {
        complete_one(dec);
        return;
      }
      if (!push(dec, {items, false, is_map, false, tok::brk})) dec.failed = true;
      return;
    }
    case tok::array_indef:
    case tok::map_indef:
      if (!push(dec, {0, true, it.kind == tok::map_indef, false, tok::brk})) dec.failed = true;
      return;
    case tok::bytes_indef:
    case tok::text_indef:
      if (!push(dec, {0, true, false, false, it.kind == tok::bytes_indef ? tok::bytes : tok::text})) dec.failed = true;
      return;
    default:
      complete_one(dec);
      return;
  }
}

void begin_skip(decoder &dec, const item &it, resume back) {
  dec.skipping = true;
  dec.tag_pending = false;
  dec.depth = 0;
  dec.back = back;
  skip_item(dec, it);
}

const config_field *lookup(decoder &dec, const item &key) {
  size_t i = dec.next_hint;
  if (i >= dec.nfields || !same(key, dec.d->fields[i].name)) {
    for (i = 0; i < dec.nfields; i++)
      if (same(key, dec.d->fields[i].name)) break;
    if (i == dec.nfields) return nullptr;
  }
  if (dec.seen[i]) {
    dec.failed = true;
    return nullptr;
  }
  dec.seen[i] = 1;
  dec.next_hint = i + 1;
  return &dec.d->fields[i];
}

// Range-checked integer of the item: unsigned up to umax, negative down to
// -(nmax + 1). false when the item is no integer or out of range.
bool integer(const item &it, uint64_t umax, uint64_t nmax, int64_t *out) {
  if (it.kind == tok::uint && it.u <= umax) {
    *out = static_cast<int64_t>(it.u);
    return true;
  }
  if (it.kind == tok::negint && it.u <= nmax) {
    *out = -1 - static_cast<int64_t>(it.u);
    return true;
  }
  return false;
}

bool set_text(decoder &dec, const item &it) {
  if (it.kind != tok::text && it.kind != tok::bytes) return false;
  if (it.n != 0 && std::memchr(it.p, 0, it.n) != nullptr) return false;
  auto *text = static_cast<char *>(zv_malloc(it.n + 1));
  if (text == nullptr) return false;
  if (it.n != 0) std::memcpy(text, it.p, it.n);
  text[it.n] = 0;
  char **slot = text_slot(dec.rec, *dec.field);
  zv_free(*slot);
  *slot = text;
  return true;
}

bool set_enum(decoder &dec, const item &it) {
  const config_field &f = *dec.field;
  int64_t v;
  if (it.kind == tok::text) {
    const config_enumval *e = f.enumvals;
    while (e->name != nullptr && !same(it, e->name)) e++;
    if (e->name == nullptr) return true;  // unknown to us: keep the default
    v = e->value;
  } else if (!integer(it, INT32_MAX, INT32_MAX, &v)) {
    return false;
  } else {
    // A number is taken only when it names a value of the enumeration:
    // readers switch over the field and may index tables by it.
    const config_enumval *e = f.enumvals;
    while (e->name != nullptr && e->value != v) e++;
    if (e->name == nullptr) return true;  // no value of ours: keep the default
  }
  auto w = static_cast<int32_t>(v);
  std::memcpy(static_cast<unsigned char *>(dec.rec) + f.offset, &w, 4);
  return true;
}

// Stores a value of a known field; false when it does not fit the field.
bool set_value(decoder &dec, const item &it) {
  const config_field &f = *dec.field;
  int64_t v;
  switch (f.type) {
    case CONFIG_T_ENUM:
      return set_enum(dec, it);
    case CONFIG_T_INT:
      if (!integer(it, INT32_MAX, INT32_MAX, &v)) return false;
      store_u32(dec.rec, f, static_cast<uint32_t>(static_cast<int32_t>(v)));
      return true;
    case CONFIG_T_BOOL:
      if (it.kind == tok::boolean || (it.kind == tok::uint && it.u <= 1)) {
        store_u32(dec.rec, f, it.u != 0);
        return true;
      }
      return false;
    case CONFIG_T_UINT8:
    case CONFIG_T_UINT16:
    case CONFIG_T_UINT32:
    case CONFIG_T_SECS:
    case CONFIG_T_FLAGS: {
      uint64_t max = f.type == CONFIG_T_UINT8 ? UINT8_MAX : f.type == CONFIG_T_UINT16 ? UINT16_MAX : UINT32_MAX;
      if (it.kind != tok::uint || it.u > max) return false;
      store_u32(dec.rec, f, static_cast<uint32_t>(it.u));
      return true;
    }
    case CONFIG_T_TEXT:
      return set_text(dec, it);
    default:
      return false;
  }
}

void on_value(decoder &dec, const item &it) {
  if (dec.field == nullptr) {
    begin_skip(dec, it, resume::after_value);
    return;
  }
  if (dec.field->type == CONFIG_T_INADDR) {
    if (it.kind != tok::map && it.kind != tok::map_indef) {
      dec.failed = true;
      return;
    }
    if (it.kind == tok::map && it.u > dec.input_len / 2) {
      dec.failed = true;
      return;
    }
    dec.addr_indef = it.kind == tok::map_indef;
    dec.addr_pairs_left = it.u;
    dec.have_family = dec.have_addr = false;
    dec.family = 0;
    std::memset(dec.addr, 0, sizeof dec.addr);
    if (!dec.addr_indef && it.u == 0)
      finish_addr(dec);
    else
      dec.ph = phase::addr_key;
    return;
  }
  if (!set_value(dec, it)) {
    dec.failed = true;
    return;
  }
  after_value(dec);
}

void on_addr_value(decoder &dec, const item &it) {
  switch (dec.addr_key) {
    case 1:
      if (it.kind != tok::uint || it.u > INT32_MAX) {
        dec.failed = true;
        return;
      }
      dec.family = static_cast<int>(it.u);
      break;
    case 2:
      if (it.kind != tok::bytes || it.n != sizeof dec.addr) {
        dec.failed = true;
        return;
      }
      std::memcpy(dec.addr, it.p, sizeof dec.addr);
      break;
    default:
      begin_skip(dec, it, resume::after_addr_value);
      return;
  }
  after_addr_value(dec);
}

void feed(decoder &dec, const item &it) {
  if (dec.failed) return;
  if (dec.skipping) {
    skip_item(dec, it);
    return;
  }
  switch (dec.ph) {
    case phase::start:
      if (it.kind == tok::map && it.u <= dec.input_len / 2) {
        dec.pairs_left = it.u;
        dec.ph = it.u == 0 ? phase::done : phase::key;
      } else if (it.kind == tok::map_indef) {
        dec.indef = true;
        dec.ph = phase::key;
      } else {
        dec.failed = true;
      }
      return;
    case phase::key:
      if (it.kind == tok::brk && dec.indef) {
        dec.ph = phase::done;
      } else if (it.kind == tok::text) {
        dec.field = lookup(dec, it);
        dec.ph = phase::value;
      } else {
        dec.failed = true;
      }
      return;
    case phase::value:
      on_value(dec, it);
      return;
    case phase::addr_key:
      if (it.kind == tok::brk && dec.addr_indef) {
        finish_addr(dec);
      } else if (it.kind == tok::text) {
        dec.addr_key = same(it, "family") ? 1 : same(it, "addr") ? 2 : 0;
        bool &have = dec.addr_key == 1 ? dec.have_family : dec.have_addr;
        if (dec.addr_key != 0) {
          if (have) dec.failed = true;
          have = true;
        }
        dec.ph = phase::addr_value;
      } else {
        dec.failed = true;
      }
      return;
    case phase::addr_value:
      on_addr_value(dec, it);
      return;
    case phase::done:
      dec.failed = true;
      return;
  }
}

decoder &ctx(void *p) {
  return *static_cast<decoder *>(p);
}

void cb_u8(void *p, uint8_t v) {
  feed(ctx(p), {tok::uint, v});
}
void cb_u16(void *p, uint16_t v) {
  feed(ctx(p), {tok::uint, v});
}
void cb_u32(void *p, uint32_t v) {
  feed(ctx(p), {tok::uint, v});
}
void cb_u64(void *p, uint64_t v) {
  feed(ctx(p), {tok::uint, v});
}
void cb_n8(void *p, uint8_t v) {
  feed(ctx(p), {tok::negint, v});
}
void cb_n16(void *p, uint16_t v) {
  feed(ctx(p), {tok::negint, v});
}
void cb_n32(void *p, uint32_t v) {
  feed(ctx(p), {tok::negint, v});
}
void cb_n64(void *p, uint64_t v) {
  feed(ctx(p), {tok::negint, v});
}
void cb_bytes(void *p, cbor_data d, size_t n) {
  feed(ctx(p), {tok::bytes, 0, d, n});
}
void cb_bytes_start(void *p) {
  feed(ctx(p), {tok::bytes_indef});
}
void cb_text(void *p, cbor_data d, size_t n) {
  feed(ctx(p), {tok::text, 0, d, n});
}
void cb_text_start(void *p) {
  feed(ctx(p), {tok::text_indef});
}
void cb_array_indef(void *p) {
  feed(ctx(p), {tok::array_indef});
}
void cb_array(void *p, size_t n) {
  feed(ctx(p), {tok::array, n});
}
void cb_map_indef(void *p) {
  feed(ctx(p), {tok::map_indef});
}
void cb_map(void *p, size_t n) {
  feed(ctx(p), {tok::map, n});
}
void cb_tag(void *p, uint64_t v) {
  feed(ctx(p), {tok::tag, v});
}
void cb_float(void *p, float) {
  feed(ctx(p), {tok::scalar});
}
void cb_double(void *p, double) {
  feed(ctx(p), {tok::scalar});
}
void cb_simple(void *p) {
  feed(ctx(p), {tok::scalar});
}
void cb_bool(void *p, bool v) {
  feed(ctx(p), {tok::boolean, v ? 1u : 0u});
}
void cb_break(void *p) {
  feed(ctx(p), {tok::brk});
}

const cbor_callbacks kCallbacks = {
    .uint8 = cb_u8,
    .uint16 = cb_u16,
    .uint32 = cb_u32,
    .uint64 = cb_u64,
    .negint64 = cb_n64,
    .negint32 = cb_n32,
    .negint16 = cb_n16,
    .negint8 = cb_n8,
    .byte_string_start = cb_bytes_start,
    .byte_string = cb_bytes,
    .string = cb_text,
    .string_start = cb_text_start,
    .indef_array_start = cb_array_indef,
    .array_start = cb_array,
    .indef_map_start = cb_map_indef,
    .map_start = cb_map,
    .tag = cb_tag,
    .float2 = cb_float,
    .float4 = cb_float,
    .float8 = cb_double,
    .undefined = cb_simple,
    .null = cb_simple,
    .boolean = cb_bool,
    .indef_break = cb_break,
};

}  // namespace

extern "C" ZVRT_API void *config_buf2cfg(const void *buf, size_t len, const config_descriptor *d, void **typeslot,
                                         const config_descriptor *d2) {
  if (buf == nullptr || len == 0) return nullptr;
  const config_descriptor *t = zvrt::config::resolve(d, typeslot, d2, "config_buf2cfg");
  if (t == nullptr) return nullptr;
  void *rec = config_getcfg(t, typeslot, d2);
  if (rec == nullptr) return nullptr;

  decoder dec{t, rec, field_count(t), len};
  const auto *bytes = static_cast<const unsigned char *>(buf);
  size_t pos = 0;
  // Every round consumes at least one byte, so this ends after len rounds.
  while (pos < len && dec.ph != phase::done && !dec.failed) {
    cbor_decoder_result r = cbor_stream_decode(bytes + pos, len - pos, &kCallbacks, &dec);
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0) {
      dec.failed = true;
      break;
    }
    pos += r.read;
  }
  if (dec.failed || dec.ph != phase::done || pos != len) {
    config_freestruct(t, &rec);
    return nullptr;
  }
  return rec;
}
