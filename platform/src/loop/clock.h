// The thread's clock: CLOCK_MONOTONIC, or the manual clock of the tests.
#pragma once

#include <cstdint>

#include "loop/thread.h"

namespace zvrt {

// CLOCK_MONOTONIC in nanoseconds.
uint64_t mono_ns();
// The thread's time in nanoseconds (manual, or monotonic plus the offset
// that keeps it monotonic across switching the manual clock off).
uint64_t now_ns(thread_rec *t);

}  // namespace zvrt
