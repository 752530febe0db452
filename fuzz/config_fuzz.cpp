// Fuzz target of the record serialiser's decoder (config_buf2cfg), on a
// record of the item status's shape.
//
// Checks beyond "no crash": a decoded record encodes again and decodes to
// the same record, and every block is given back. Without AddressSanitizer
// the address space is capped, so an input that made the decoder allocate
// far beyond its size fails loudly instead of swapping.
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorivazed/pcp.h"
#include "zvrt/zvrt.h"

namespace {

// The C type of each serialiser kind.
using fz_UINT32 = uint32_t;
using fz_BOOL = uint32_t;
using fz_INT = int32_t;
using fz_UINT8 = uint8_t;
using fz_UINT16 = uint16_t;
using fz_INADDR = inaddr;
using fz_TEXT = char *;
using fz_SECS = uint32_t;
using fz_ENUM = int32_t;
using fz_FLAGS = uint32_t;

struct status {
#define FZ_MEMBER(name, ctype, kind) fz_##kind name;
  PCPITEMSTATUS_FIELDS(FZ_MEMBER)
#undef FZ_MEMBER
};

#define FZ_STATE(name, value) {#name, value},
const config_enumval kStates[] = {PCPITEMSTATE_VALUES(FZ_STATE){nullptr, 0}};
#undef FZ_STATE

#define FZ_ROW(name, ctype, kind)                               \
  {#name,                                                       \
   CONFIG_T_##kind,                                             \
   CONFIG_T_##kind == CONFIG_T_ENUM ? "pcpitemstate" : nullptr, \
   CONFIG_T_##kind == CONFIG_T_ENUM ? kStates : nullptr,        \
   offsetof(status, name),                                      \
   sizeof(status::name),                                        \
   2},
const config_field kRows[] = {PCPITEMSTATUS_FIELDS(FZ_ROW){nullptr, 0, nullptr, nullptr, 0, 0, 0}};
#undef FZ_ROW

const config_descriptor kStatus = {"pcpitemstatus", 2, kRows, sizeof(status), 10};
void *g_slot = nullptr;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "config_fuzz: %s\n", what);
  std::abort();
}

bool equal(const void *a, const void *b) {
  for (const config_field *f = kRows; f->name != nullptr; f++) {
    const char *pa = static_cast<const char *>(a) + f->offset;
    const char *pb = static_cast<const char *>(b) + f->offset;
    if (f->type == CONFIG_T_TEXT) {
      if (std::strcmp(*reinterpret_cast<char *const *>(pa), *reinterpret_cast<char *const *>(pb)) != 0) return false;
    } else if (std::memcmp(pa, pb, f->size) != 0) {
      return false;
    }
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
#define FZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FZ_ASAN 1
#endif
#endif

// AddressSanitizer reserves terabytes of shadow memory; there the fuzzer's
// own -malloc_limit_mb guards instead.
void limit_address_space() {
#ifndef FZ_ASAN
  struct rlimit rl = {512ul << 20, 512ul << 20};
  setrlimit(RLIMIT_AS, &rl);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (limit_address_space(), true);
  (void)once;
  long live = zvrt_alloc_live();
  void *rec = config_buf2cfg(data, size, &kStatus, &g_slot, &kStatus);
  if (rec != nullptr) {
    static uint8_t buf[1 << 17];
    int n = config_cfg2buf(rec, buf, sizeof buf, &kStatus, &g_slot, &kStatus);
    if (n < 0) fail("a decoded record does not encode");
    void *again = config_buf2cfg(buf, static_cast<size_t>(n), &kStatus, &g_slot, &kStatus);
    if (again == nullptr) fail("an encoded record does not decode");
    if (!equal(rec, again)) fail("decode(encode(record)) differs from the record");
    config_freestruct(&kStatus, &again);
    config_freestruct(&kStatus, &rec);
  }
  if (zvrt_alloc_live() != live) fail("blocks leaked");
  return 0;
}
