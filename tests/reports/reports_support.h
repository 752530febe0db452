// Helpers of the report tests: a printer into a string, the last entry of
// the trace ring and fixed item settings.
#pragma once

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "items/items_support.h"
#include "support/zvtest.h"

namespace zvreports {

using namespace zvitems;

// Output function of the reports: appends to a std::string.
inline int append(void *arg, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    static_cast<std::string *>(arg)->append(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap);
  return n;
}

inline std::string show(const pcpitem *item) {
  std::string out;
  EXPECT_EQ(pcpc_item_show(item, append, &out), 0);
  return out;
}

inline std::string dump(pcpc_ctx *ctx) {
  std::string out;
  pcpc_dump(ctx, append, &out);
  return out;
}

// The lines of the trace ring "pcp", oldest first (the ring exists once
// the library added an entry; shringbuf_init then returns it).
inline std::vector<std::string> trace_lines() {
  std::vector<char> buf(16384);
  shringbuf_read(shringbuf_init("pcp", 8192), buf.data(), buf.size());
  std::vector<std::string> lines;
  std::string all(buf.data());
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

inline std::string last_trace_line() {
  auto lines = trace_lines();
  return lines.empty() ? std::string() : lines.back();
}

// Nonce words holding the bytes 01 02 ... 0c in memory order.
inline void set_counting_nonce(pcpitem *item) {
  const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint32_t w[3];
  std::memcpy(w, bytes, sizeof w);
  pcpc_item_set_nonce(item, w[0], w[1], w[2]);
}

// A 32-bit unsigned difference as the reports print it.
inline std::string udiff(unsigned long a, unsigned long b) {
  return std::to_string(static_cast<uint32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)));
}

inline void no_timer_action(ctimer *, void *) {}

}  // namespace zvreports
