// Version of the runtime library.
#include "zvrt/export.h"

extern "C" ZVRT_API const char *zvrt_version(void) {
  return "0.1.0";
}
