// Cost of MAP items at 1,000 to 100,000 items on one socket context: the
// allocation and activation of an item, matching and applying a success
// answer (through the dispatch of a received message), deletion and
// release, the nonce lookup alone, and the memory an active item takes.
//
// The context has no sockets: its send drops the request, and the answers
// are built from the items' own nonce, protocol and internal port, as a
// server builds them. The thread's clock is manual, so no timer fires and
// the server's epoch stays consistent.
#include <benchmark/benchmark.h>
#include <zvrt/zvrt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "item_bench_support.h"

namespace {

using zvbench::alloc_activate;
using zvbench::answer_bytes;
using zvbench::answer_for;
using zvbench::bench_ctx;
using zvbench::footprint;
using zvbench::on_deleted;
using zvbench::on_status;
using zvbench::per_active_item;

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

bool any_item(const pcpitem *, const void *) {
  return true;
}

// The nonce lookup alone (pcpc_item_list_find_nonce), for every item's
// nonce in random order; with the look-ahead of the receive path when the
// second argument is 1: each nonce is fetched far 8 and near 4 lookups
// before its own.
void BM_ItemFindNonce(benchmark::State &state) {
  zvrt_clock_set_manual(1);
  const size_t n = size_t(state.range(0));
  const bool ahead = state.range(1) != 0;
  {
    bench_ctx b;
    std::vector<pcpitem *> items;
    alloc_activate(b, n, &items);
    shuffled(&items, 5);
    std::vector<std::array<uint32_t, 3>> nonces(n);
    for (size_t i = 0; i < n; ++i) std::memcpy(nonces[i].data(), items[i]->nonce, 12);
    size_t missed = 0;
    for (auto _ : state) {
      for (size_t i = 0; i < n; ++i) {
        if (ahead) {
          if (i + 8 < n) pcpc_item_list_prefetch_nonce(&b.transport, nonces[i + 8].data(), false);
          if (i + 4 < n) pcpc_item_list_prefetch_nonce(&b.transport, nonces[i + 4].data(), true);
        }
        const pcpitem *hit = pcpc_item_list_find_nonce(&b.transport, nonces[i].data(), any_item, nullptr);
        missed += hit != items[i];
        benchmark::DoNotOptimize(hit);
      }
    }
    if (missed != 0) state.SkipWithError("a lookup found another item");
  }
  state.counters["ns_per_lookup"] = per_op(double(n));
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
BENCHMARK(BM_ItemFindNonce)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"items", "ahead"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemAnswerNoMatch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemDeleteActive)->Apply(sizes);
BENCHMARK(BM_ItemDeleteAllocated)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
