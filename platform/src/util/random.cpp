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

// Each thread takes the kernel's random bytes 256 at a time: the numbers
// are as unpredictable as single getrandom calls, at a fraction of the
// system calls (every item draws several).
namespace {
struct random_pool {
  uint8_t bytes[256];
  size_t used = sizeof bytes;
};
thread_local random_pool t_pool;

// A child of fork must not draw the bytes its parent draws too.
void forget_pool_in_child() {
  std::memset(t_pool.bytes, 0, sizeof t_pool.bytes);
  t_pool.used = sizeof t_pool.bytes;
}
const int g_atfork = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
}  // namespace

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
