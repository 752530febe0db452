// What the item benchmarks and the record sizes share: a socket context
// without sockets, MAP items on it, the answers a server gives them, and
// the memory an active item takes.
#pragma once

#include <malloc.h>
#include <zvrt/zvrt.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/records.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "udp/udp.h"
#include "wire/codec.h"
#include "zorivazed/pcp.h"

namespace zvbench {

constexpr uint32_t kEpoch = 5000;
using answer_bytes = std::array<uint8_t, PCPC_MAP_LEN>;

inline int drop_request(pcpc_ctx *, const uint8_t *, size_t) {
  return 0;
}
inline void on_status(pcpitem *, pcpresult) {}
inline void on_deleted(pcpitem *, pcpresult) {}

// A socket context of family 2 without sockets; the server's epoch is
// already known, so the first answer is no restart.
struct bench_ctx {
  pcpc_transport transport{};
  pcpc_ctx ctx{};

  bench_ctx() {
    transport.ops = &pcpc_udp_ops;
    ctx.family = 2;
    ctx.max_lifetime = 86400;
    ctx.local_addr.b[10] = ctx.local_addr.b[11] = 0xff;
    ctx.local_addr.b[12] = 192;
    ctx.local_addr.b[14] = 2;
    ctx.local_addr.b[15] = 1;
    ctx.transport = &transport;
    ctx.send = drop_request;
    ctx.epoch_known = 1;
    ctx.server_epoch = kEpoch;
    ctx.epoch_rxtime = uint32_t(ctimer_elapsedsecs());
  }
  ~bench_ctx() {
    release_all();
    ctimer_free_internal(&ctx.epoch_timer, 2);
  }
  bench_ctx(const bench_ctx &) = delete;
  bench_ctx &operator=(const bench_ctx &) = delete;

  void release_all() {
    while (pcpitem *item = pcpc_item_list_head(&transport)) pcpc_item_release(item);
  }
};

// Allocates and activates n MAP items (TCP and UDP, internal ports spread
// over the whole range).
inline void alloc_activate(bench_ctx &b, size_t n, std::vector<pcpitem *> *out) {
  out->clear();
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t protocol = (i & 1) ? 17 : 6;
    const uint16_t iport = uint16_t(1024 + (i / 2) % 64000);
    pcpitem *item =
        pcpc_map_alloc(&b.ctx, protocol, nullptr, iport, nullptr, 0, 7200, 0, on_status, nullptr, on_deleted);
    if (item == nullptr || pcpc_item_activate(item) != 0) std::abort();
    out->push_back(item);
  }
}

// The success answer of the server to the item's request.
inline answer_bytes answer_for(const pcpitem *item, uint32_t lifetime) {
  answer_bytes a{};
  a[0] = 2;
  a[1] = 0x80 | PCP_OPCODE_MAP;
  a[4] = uint8_t(lifetime >> 24);
  a[5] = uint8_t(lifetime >> 16);
  a[6] = uint8_t(lifetime >> 8);
  a[7] = uint8_t(lifetime);
  a[8] = uint8_t(kEpoch >> 24);
  a[9] = uint8_t(kEpoch >> 16);
  a[10] = uint8_t(kEpoch >> 8);
  a[11] = uint8_t(kEpoch);
  std::memcpy(&a[24], item->nonce, 12);
  a[36] = item->protocol;
  std::memcpy(&a[40], &item->iport, 2);
  std::memcpy(&a[42], &item->iport, 2);  // the same external port
  a[54] = a[55] = 0xff;
  a[56] = 203;
  a[57] = 0;
  a[58] = 113;
  a[59] = 7;
  return a;
}

// Heap bytes and allocator blocks per active item (allocated, activated
// and answered), on a fresh thread so that nothing of earlier runs is
// counted: the item record, its timer and runtime, the list and index.
struct footprint {
  double bytes = 0;
  double blocks = 0;
};
inline footprint per_active_item(size_t n) {
  footprint f;
  std::thread([&] {
    zvrt_clock_set_manual(1);  // creates the thread's record and loop first
    bench_ctx b;
    std::vector<pcpitem *> items;
    items.reserve(n);
    const struct mallinfo2 before = mallinfo2();
    const long live = zvrt_alloc_live();
    alloc_activate(b, n, &items);
    for (const pcpitem *item : items) {
      const answer_bytes a = answer_for(item, 3600);
      pcpc_dispatch(&b.ctx, a.data(), a.size());
    }
    const struct mallinfo2 after = mallinfo2();
    f.bytes = double(after.uordblks - before.uordblks) / double(n);
    f.blocks = double(zvrt_alloc_live() - live) / double(n);
    b.release_all();
    zvrt_clock_set_manual(0);
  }).join();
  return f;
}

}  // namespace zvbench
