// Random numbers from the kernel's generator (getrandom(2)).
#include <errno.h>
#include <pthread.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvrt/log.h"
#include "zvrt/util.h"

extern "C" {

ZVRT_API int utillib_random_bytes(void *buf, size_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      syserror("utillib_random_bytes: getrandom");
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Each thread takes the kernel's random bytes 1 KiB at a time: the numbers
// are as unpredictable as single getrandom calls, at a fraction of the
// system calls (every item draws several); larger pools cost the kernel
// about as much per byte.
namespace {
struct random_pool {
  uint8_t bytes[1024];
  size_t used = sizeof bytes;
};
thread_local random_pool t_pool;

// The draws that spread timers need to differ, not to be secret: they
// come from a generator of the thread's own (splitmix64), seeded from the
// kernel's on first use, so that the kernel's bytes go to the nonces.
struct spread_state {
  uint64_t x = 0;
  bool seeded = false;
};
thread_local spread_state t_spread;

// A child of fork must not draw the bytes its parent draws too, and seeds
// its own spread.
void forget_in_child() {
  std::memset(t_pool.bytes, 0, sizeof t_pool.bytes);
  t_pool.used = sizeof t_pool.bytes;
  t_spread = spread_state{};
}
const int g_atfork = pthread_atfork(nullptr, nullptr, forget_in_child);
}  // namespace

ZVRT_API uint32_t utillib_random_spread(void) {
  spread_state &s = t_spread;
  if (!s.seeded) {
    s.x = static_cast<uint64_t>(utillib_random()) << 32 | utillib_random();
    s.seeded = true;
  }
  uint64_t z = (s.x += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

ZVRT_API uint32_t utillib_random(void) {
  uint32_t value;
  random_pool &pool = t_pool;
  if (pool.used + sizeof value > sizeof pool.bytes) {
    if (utillib_random_bytes(pool.bytes, sizeof pool.bytes) == 0) pool.used = 0;
  }
  if (pool.used + sizeof value <= sizeof pool.bytes) {
    std::memcpy(&value, pool.bytes + pool.used, sizeof value);
    // A drawn number is not kept where a later copy of the memory could
    // show it.
    std::memset(pool.bytes + pool.used, 0, sizeof value);
    pool.used += sizeof value;
    return value;
  }
  if (utillib_random_bytes(&value, sizeof value) != 0) {
    // Nonces must not be predictable: without the kernel's generator there
    // is nothing sound to return.
    std::fprintf(stderr, "zvrt: no random numbers\n");
    std::abort();
  }
  return value;
}

}  // extern "C"
