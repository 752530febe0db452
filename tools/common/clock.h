// The monotonic clock of a running simulator, in the engines' Time.
#pragma once

#include <time.h>

#include <cstdint>

#include "pcpsim/engine/engine.h"

namespace simtool {

inline pcpsim::Time monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return pcpsim::Time{static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000000)};
}

}  // namespace simtool
