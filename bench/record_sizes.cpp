// Sizes on the build's target: sizeof of the library's records, and the
// heap bytes and allocator blocks one active MAP item takes with its
// timers (allocated, activated, answered) at 1,000 and 100,000 items.
//
// Bytes are the growth of the heap in use (mallinfo2) divided by the
// number of items; blocks are the growth of the runtime allocator's live
// count (zvrt_alloc_live). Run it on the target (or under qemu-user):
//   record_sizes            a table for the README
#include <malloc.h>
#include <zvrt/zvrt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/records.h"
#include "csock_pcp/attachment.h"
#include "items/item.h"
#include "items/release.h"
#include "wire/codec.h"
#include "zorivazed/pcp.h"

namespace {

constexpr uint32_t kEpoch = 5000;

int drop_request(pcpc_ctx *, const uint8_t *, size_t) {
  return 0;
}
void on_status(pcpitem *, pcpresult) {}
void on_deleted(pcpitem *, pcpresult) {}

struct footprint {
  double bytes = 0;
  double blocks = 0;
};

// n MAP items on a socket context without sockets (its send drops the
// request), each answered with success as a server would, on a fresh
// thread so that nothing else is counted.
footprint per_active_item(size_t n) {
  footprint f;
  std::thread([&] {
    zvrt_clock_set_manual(1);
    pcpc_transport transport{};
    pcpc_ctx ctx{};
    transport.kind = PCPC_TRANSPORT_SOCKET;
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
    std::vector<pcpitem *> items;
    items.reserve(n);
    const struct mallinfo2 before = mallinfo2();
    const long live = zvrt_alloc_live();
    for (size_t i = 0; i < n; ++i) {
      const uint8_t protocol = (i & 1) ? 17 : 6;
      const uint16_t iport = uint16_t(1024 + (i / 2) % 64000);
      pcpitem *item =
          pcpc_map_alloc(&ctx, protocol, nullptr, iport, nullptr, 0, 7200, 0, on_status, nullptr, on_deleted);
      if (item == nullptr || pcpc_item_activate(item) != 0) std::abort();
      items.push_back(item);
    }
    for (const pcpitem *item : items) {
      uint8_t a[PCPC_MAP_LEN] = {};
      a[0] = 2;
      a[1] = 0x80 | PCP_OPCODE_MAP;
      a[6] = 0x0e;  // lifetime 3600, big-endian
      a[7] = 0x10;
      a[10] = uint8_t(kEpoch >> 8);
      a[11] = uint8_t(kEpoch);
      std::memcpy(&a[24], item->nonce, 12);
      a[36] = item->protocol;
      std::memcpy(&a[40], &item->iport, 2);  // both held in network order
      std::memcpy(&a[42], &item->iport, 2);
      a[54] = a[55] = 0xff;
      a[56] = 203;
      a[58] = 113;
      a[59] = 7;
      pcpc_dispatch(&ctx, a, sizeof a);
    }
    const struct mallinfo2 after = mallinfo2();
    f.bytes = double(after.uordblks - before.uordblks) / double(n);
    f.blocks = double(zvrt_alloc_live() - live) / double(n);
    while (pcpitem *item = pcpc_item_list_head(&transport)) pcpc_item_release(item);
    ctimer_free_internal(&ctx.epoch_timer, 2);
    zvrt_clock_set_manual(0);
  }).join();
  return f;
}

}  // namespace

int main() {
  std::printf("record               bytes\n");
  std::printf("pcpitem              %zu\n", sizeof(pcpitem));
  std::printf("pcpc_ctx             %zu\n", sizeof(pcpc_ctx));
  std::printf("pcpc_group           %zu\n", sizeof(pcpc_group));
  std::printf("pcpc_filter          %zu\n", sizeof(pcpc_filter));
  std::printf("pcpc_transport       %zu\n", sizeof(pcpc_transport));
  std::printf("pcpcsock_attachment  %zu\n", sizeof(pcpcsock_attachment));
  std::printf("\nactive MAP items     heap bytes/item  blocks/item\n");
  for (size_t n : {size_t{1000}, size_t{100000}}) {
    const footprint f = per_active_item(n);
    std::printf("%-20zu %-16.1f %.2f\n", n, f.bytes, f.blocks);
  }
  return 0;
}
