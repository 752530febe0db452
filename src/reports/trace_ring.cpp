// The process's trace ring "pcp": one formatted line per item event.
#include <zvrt/zvrt.h>

#include <cstdarg>
#include <mutex>

#include "core/records.h"
#include "reports/reports.h"

namespace {

std::mutex ring_mu;
shringbuf *ring = nullptr;  // guarded by ring_mu until set, then constant

shringbuf *trace_ring() {
  std::lock_guard<std::mutex> lock(ring_mu);
  if (ring == nullptr) ring = shringbuf_init("pcp", 8192);
  return ring;
}

}  // namespace

void pcpc_trace_add(const char *fmt, ...) {
  shringbuf *r = trace_ring();
  if (r == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vshringbuf_add(r, fmt, ap);
  va_end(ap);
}

// Packet tracing hook: callers may call it freely; it prints nothing.
void show_pcp_packet(const void *, size_t) {}
