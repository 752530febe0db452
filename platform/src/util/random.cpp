// Random numbers from the kernel's generator (getrandom(2)).
#include <errno.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

ZVRT_API uint32_t utillib_random(void) {
  uint32_t value;
  if (utillib_random_bytes(&value, sizeof value) != 0) {
    // Nonces must not be predictable: without the kernel's generator there
    // is nothing sound to return.
    std::fprintf(stderr, "zvrt: no random numbers\n");
    std::abort();
  }
  return value;
}

}  // extern "C"
