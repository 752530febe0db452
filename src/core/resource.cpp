// The per-thread count of resource failures.
#include "core/resource.h"

#include <cerrno>

namespace {

thread_local unsigned long failures = 0;

}  // namespace

void pcpc_note_resource_failure() {
  ++failures;
}

void pcpc_note_resource_errno(int err) {
  if (err == ENOMEM || err == ENOBUFS || err == EMFILE || err == ENFILE) ++failures;
}

unsigned long pcpc_resource_failures() {
  return failures;
}
