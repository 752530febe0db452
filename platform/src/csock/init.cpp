// Process-wide state of the socket layer.
#include <mutex>

#include "zvrt/log.h"

extern "C" {

ZVRT_API void libzelcsock_init(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Nothing process-wide needs more than the lazily built records yet;
    // the call only has to be safe to repeat.
  });
}

}  // extern "C"
