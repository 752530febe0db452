// Cost of MAP items at 1,000 to 100,000 items on one socket context: the
// allocation and activation of an item, matching and applying a success
// answer (through the dispatch of a received message), deletion and
// release, and the memory an active item takes.
//
// The context has no sockets: its send drops the request, and the answers
// are built from the items' own nonce, protocol and internal port, as a
// server builds them. The thread's clock is manual, so no timer fires and
// the server's epoch stays consistent.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zvrt/zvrt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/records.h"
#include "items/item.h"
#include "items/release.h"
#include "wire/codec.h"
#include "zorivazed/pcp.h"

namespace {

constexpr uint32_t kEpoch = 5000;
using answer_bytes = std::array<uint8_t, PCPC_MAP_LEN>;

int drop_request(pcpc_ctx *, const uint8_t *, size_t) {
  return 0;
}
void on_status(pcpitem *, pcpresult) {}
void on_deleted(pcpitem *, pcpresult) {}

// A socket context of family 2 without sockets; the server's epoch is
// already known, so the first answer is no restart.
struct bench_ctx {
  pcpc_transport transport{};
  pcpc_ctx ctx{};

  bench_ctx() {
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
void alloc_activate(bench_ctx &b, size_t n, std::vector<pcpitem *> *out) {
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
answer_bytes answer_for(const pcpitem *item, uint32_t lifetime) {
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

// Answers in a fixed random order: a server answers in any order, and the
// list's head is no cheaper to find than its tail.
std::vector<answer_bytes> answers(const std::vector<pcpitem *> &items, uint32_t lifetime, uint32_t seed) {
  std::vector<answer_bytes> out;
  out.reserve(items.size());
  for (const pcpitem *item : items) out.push_back(answer_for(item, lifetime));
  std::shuffle(out.begin(), out.end(), std::mt19937(seed));
  return out;
}

void shuffled(std::vector<pcpitem *> *items, uint32_t seed) {
  std::shuffle(items->begin(), items->end(), std::mt19937(seed));
}

benchmark::Counter per_op(double ops) {
  return benchmark::Counter(ops, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Heap bytes and allocator blocks per active item (allocated, activated
// and answered), on a fresh thread so that nothing of earlier runs is
// counted: the item record, its timer and runtime, the list and index.
struct footprint {
  double bytes = 0;
  double blocks = 0;
};
footprint per_active_item(size_t n) {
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

// pcpc_map_alloc and pcpc_item_activate (request encoded and sent).
void BM_ItemAllocActivate(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  const size_t n = size_t(state.range(0));
  {
    bench_ctx b;
    std::vector<pcpitem *> items;
    for (auto _ : state) {
      alloc_activate(b, n, &items);
      state.PauseTiming();
      b.release_all();
      state.ResumeTiming();
    }
  }
  const footprint f = per_active_item(n);
  state.counters["ns_per_item"] = per_op(double(n));
  state.counters["bytes_per_item"] = f.bytes;
  state.counters["blocks_per_item"] = f.blocks;
  state.counters["sizeof_pcpitem"] = double(sizeof(pcpitem));
  zvrt_clock_set_manual(0);
}

// One success answer per activating item, through pcpc_dispatch: the item
// is found by nonce, protocol and internal port and becomes active.
void BM_ItemAnswerMap(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  const size_t n = size_t(state.range(0));
  {
    bench_ctx b;
    std::vector<pcpitem *> items;
    for (auto _ : state) {
      state.PauseTiming();
      b.release_all();
      alloc_activate(b, n, &items);
      const std::vector<answer_bytes> msgs = answers(items, 3600, 1);
      state.ResumeTiming();
      for (const answer_bytes &a : msgs) pcpc_dispatch(&b.ctx, a.data(), a.size());
      state.PauseTiming();
      if (items.back()->state != PCPC_STATE_ACTIVE || items.front()->state != PCPC_STATE_ACTIVE)
        state.SkipWithError("an answer did not reach its item");
      state.ResumeTiming();
    }
  }
  state.counters["ns_per_answer"] = per_op(double(n));
  zvrt_clock_set_manual(0);
}

// An answer that matches no item (a late answer to an item that is gone):
// dropped after the lookup.
void BM_ItemAnswerNoMatch(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  const size_t n = size_t(state.range(0));
  {
    bench_ctx b;
    std::vector<pcpitem *> items;
    alloc_activate(b, n, &items);
    answer_bytes stray = answer_for(items.front(), 3600);
    stray[24] ^= 0x5a;
    stray[35] ^= 0xa5;
    for (auto _ : state) pcpc_dispatch(&b.ctx, stray.data(), stray.size());
  }
  state.counters["ns_per_answer"] = per_op(1);
  zvrt_clock_set_manual(0);
}

// pcpc_item_delete of active items in random order: the request with
// lifetime 0 goes out, its answer is matched, the item is disposed of
// (out of the list) and released.
void BM_ItemDeleteActive(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  const size_t n = size_t(state.range(0));
  {
    bench_ctx b;
    std::vector<pcpitem *> items;
    std::vector<answer_bytes> gone(n);
    for (auto _ : state) {
      state.PauseTiming();
      alloc_activate(b, n, &items);
      for (const answer_bytes &a : answers(items, 3600, 2)) pcpc_dispatch(&b.ctx, a.data(), a.size());
      shuffled(&items, 3);
      for (size_t i = 0; i < n; ++i) gone[i] = answer_for(items[i], 0);
      state.ResumeTiming();
      for (size_t i = 0; i < n; ++i) {
        pcpc_item_delete(items[i]);
        pcpc_dispatch(&b.ctx, gone[i].data(), gone[i].size());
      }
      state.PauseTiming();
      if (pcpc_item_list_head(&b.transport) != nullptr) state.SkipWithError("items left after their deletion");
      state.ResumeTiming();
    }
  }
  state.counters["ns_per_item"] = per_op(double(n));
  zvrt_clock_set_manual(0);
}

// pcpc_item_delete of allocated items in random order: out of the list at
// once, released by the zero-second timer.
void BM_ItemDeleteAllocated(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  const size_t n = size_t(state.range(0));
  {
    bench_ctx b;
    std::vector<pcpitem *> items(n);
    for (auto _ : state) {
      state.PauseTiming();
      for (size_t i = 0; i < n; ++i) {
        items[i] = pcpc_map_alloc(&b.ctx, 6, nullptr, uint16_t(1024 + i % 64000), nullptr, 0, 7200, 0, on_status,
                                  nullptr, on_deleted);
        if (items[i] == nullptr) std::abort();
      }
      shuffled(&items, 4);
      state.ResumeTiming();
      for (pcpitem *item : items) pcpc_item_delete(item);
      zvrt_clock_advance(0);
    }
  }
  state.counters["ns_per_item"] = per_op(double(n));
  zvrt_clock_set_manual(0);
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ItemAllocActivate)->Apply(sizes);
BENCHMARK(BM_ItemAnswerMap)->Apply(sizes);
BENCHMARK(BM_ItemAnswerNoMatch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemDeleteActive)->Apply(sizes);
BENCHMARK(BM_ItemDeleteAllocated)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
