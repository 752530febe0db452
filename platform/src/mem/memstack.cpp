// Zero-filled scratch buffers of the thread.
#include "mem/alloc.h"
#include "zvrt/mem.h"

extern "C" {

ZVRT_API void *cmemstack_alloczero(size_t size) {
  return zvrt::alloc(size, "cmemstack", 0, true);
}

ZVRT_API void cmemstack_free(void *block) {
  zvrt::release(block, "cmemstack", 0);
}

}  // extern "C"
