// Process-wide trace rings: the last lines written, up to a byte budget.
// A ring is found by its name, so every caller that asks for "pcp" shares
// one ring.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "zvrt/log.h"

struct shringbuf {
  std::string name;
  size_t size;
  std::mutex mu;
  std::deque<std::string> lines;
  size_t bytes = 0;  // sum of the line lengths plus their newlines
};

namespace {

struct ring_registry {
  std::mutex mu;
  std::vector<shringbuf *> rings;
};

ring_registry &registry() {
  static auto *r = new ring_registry;  // lives as long as the process
  return *r;
}

}  // namespace

extern "C" {

ZVRT_API shringbuf *shringbuf_init(const char *name, size_t size) {
  if (name == nullptr || size == 0) return nullptr;
  ring_registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (shringbuf *ring : r.rings)
    if (ring->name == name) return ring;
  auto *ring = new (std::nothrow) shringbuf;
  if (ring == nullptr) return nullptr;
  ring->name = name;
  ring->size = size;
  r.rings.push_back(ring);
  return ring;
}

ZVRT_API void vshringbuf_add(shringbuf *ring, const char *fmt, va_list ap) {
  if (ring == nullptr || fmt == nullptr) return;
  char line[1024];
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  if (n < 0) return;
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char &c : text)
    if (c == '\n') c = ' ';
  if (text.size() + 1 > ring->size) text.resize(ring->size > 1 ? ring->size - 1 : 0);
  std::lock_guard<std::mutex> lock(ring->mu);
  ring->bytes += text.size() + 1;
  ring->lines.push_back(std::move(text));
  while (ring->bytes > ring->size && !ring->lines.empty()) {
    ring->bytes -= ring->lines.front().size() + 1;
    ring->lines.pop_front();
  }
}

ZVRT_API void shringbuf_add(shringbuf *ring, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vshringbuf_add(ring, fmt, ap);
  va_end(ap);
}

ZVRT_API size_t shringbuf_read(shringbuf *ring, char *out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (ring == nullptr) return 0;
  std::lock_guard<std::mutex> lock(ring->mu);
  size_t len = 0;
  for (const auto &line : ring->lines) {
    if (len + line.size() + 1 >= size) break;
    std::memcpy(out + len, line.data(), line.size());
    len += line.size();
    out[len++] = '\n';
  }
  out[len] = '\0';
  return len;
}

}  // extern "C"
