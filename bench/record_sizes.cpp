// Sizes on the build's target: sizeof of the library's records, and the
// heap bytes and allocator blocks one active MAP item takes with its
// timers (allocated, activated, answered) at 1,000 and 100,000 items.
//
// Bytes are the growth of the heap in use (mallinfo2) divided by the
// number of items; blocks are the growth of the runtime allocator's live
// count (zvrt_alloc_live). Run it on the target (or under qemu-user):
//   record_sizes            a table for the README
#include <cstdio>

#include "csock_pcp/attachment.h"
#include "item_bench_support.h"

using zvbench::footprint;
using zvbench::per_active_item;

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
