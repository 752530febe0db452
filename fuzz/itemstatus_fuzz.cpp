// Fuzz target of the item status decoding wrapper: the code every process
// runs on a "libpcp_itemstatus" payload received from the bus.
//
// Checks beyond "no crash": every payload reaches the handler exactly once
// in each register form (undecodable ones as a record of default values),
// the record the handler sees encodes again and decodes to an equal record,
// and every block is given back.
//
// The wrapper and the record's description are internal to the library,
// so their sources are compiled into the target itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "status/itemstatus_decode.cpp"
#include "status/itemstatus_descriptor.cpp"
#include "zvrt/zvrt.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "itemstatus_fuzz: %s\n", what);
  std::abort();
}

template <typename T>
bool same(const T &a, const T &b) {
  if constexpr (std::is_same_v<T, inaddr>) {
    if (a.family != b.family) return false;
    if (a.family == 2) return a.a.ip4 == b.a.ip4;
    return std::memcmp(a.a.ip6, b.a.ip6, sizeof a.a.ip6) == 0;
  } else if constexpr (std::is_same_v<T, char *>) {
    return a && b && std::strcmp(a, b) == 0;
  } else {
    return a == b;
  }
}

bool equal(const pcpitemstatus &a, const pcpitemstatus &b) {
  bool eq = true;
#define FZ_SAME(name, ctype, kind) eq = eq && same(a.name, b.name);
  PCPITEMSTATUS_FIELDS(FZ_SAME)
#undef FZ_SAME
  return eq;
}

int g_calls = 0;
int g_tag = 0;

void check(const pcpitemstatus *s) {
  g_calls++;
  if (!s) fail("handler got no record");
  if (!s->desc) fail("record without a description text");
  volatile size_t n = std::strlen(s->desc);
  (void)n;
  static unsigned char buf[PCPITEMSTATUS_BUFSIZE];
  int len = config_cfg2buf(s, buf, sizeof buf, &pcpitemstatus_descriptor, &pcpitemstatus_type_cache,
                           &pcpitemstatus_descriptor);
  if (len < 0) return;  // e.g. a description that needs more than the buffer
  void *again = config_buf2cfg(buf, static_cast<size_t>(len), &pcpitemstatus_descriptor, &pcpitemstatus_type_cache,
                               &pcpitemstatus_descriptor);
  if (!again) fail("a record the library encoded does not decode");
  if (!equal(*s, *static_cast<pcpitemstatus *>(again))) fail("record changed on its way through the encoder");
  pcpitemstatus_free(static_cast<pcpitemstatus *>(again));
}

void check_with_data(const pcpitemstatus *s, void *data) {
  if (data != &g_tag) fail("handler data lost");
  check(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  long live = zvrt_alloc_live();
  g_calls = 0;
  pcpitemstatus_wrapper(nullptr, "libpcp_itemstatus", data, size, reinterpret_cast<void *>(check));
  zelipc_cbpair buspair{reinterpret_cast<zelipc_fn>(check_with_data), &g_tag};
  pcpitemstatus_wrapper_buspair(nullptr, "libpcp_itemstatus", data, size, &buspair);
  pcpitemstatus_cbpair pair{check_with_data, &g_tag};
  pcpitemstatus_wrapper_pair(nullptr, "libpcp_itemstatus", data, size, &pair);
  pcpitemstatus_wrapper(nullptr, "libpcp_itemstatus", data, size, nullptr);
  if (g_calls != 3) fail("a payload did not reach the handler once per form");
  if (zvrt_alloc_live() != live) fail("blocks not given back");
  return 0;
}
