// Allocators, the failure seam, the live count and leak report, and the
// per-thread memory slots with their destructors.
#include <gtest/gtest.h>
#include <zvrt/zvrt.h>

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/zvtest.h"

namespace {

// One allocation through each allocator, freed again by its partner.
struct allocator_case {
  const char *name;
  void *(*alloc)(void);
  void (*release)(void *);
};

slab_cache *test_cache() {
  static slab_cache *cache = slab_cache_create("rt_test_cache", 40, 0, nullptr, nullptr);
  return cache;
}

const allocator_case kAllocators[] = {
    {"dmalloc", [] { return slab_dmalloc(16, __FILE__, __LINE__); }, [](void *p) { zv_free(p); }},
    {"dcalloc", [] { return slab_dcalloc(4, 8, __FILE__, __LINE__); }, [](void *p) { zv_free(p); }},
    {"dstrdup", [] { return static_cast<void *>(slab_dstrdup("text", __FILE__, __LINE__)); },
     [](void *p) { zv_free(p); }},
    {"drealloc", [] { return slab_drealloc(nullptr, 24, __FILE__, __LINE__); }, [](void *p) { zv_free(p); }},
    {"cache", [] { return slab_cache_alloc(test_cache(), 0); }, [](void *p) { slab_cache_free(test_cache(), p); }},
    {"cmemstack", [] { return cmemstack_alloczero(2048); }, [](void *p) { cmemstack_free(p); }},
};

class RtAllocators : public testing::TestWithParam<allocator_case> {
 protected:
  void TearDown() override {
    zvrt_alloc_fail_nth(0);
    zvrt_alloc_fail_all(0);
  }
};

TEST_P(RtAllocators, FailNthFailsExactlyThatOne) {
  const allocator_case &c = GetParam();
  long live = zvrt_alloc_live();
  zvrt_alloc_fail_nth(3);
  void *a = c.alloc();
  void *b = c.alloc();
  void *fails = c.alloc();
  void *d = c.alloc();
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(fails, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(zvrt_alloc_live(), live + 3);
  for (void *p : {a, b, d}) c.release(p);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

TEST_P(RtAllocators, FailAllUntilSwitchedOff) {
  const allocator_case &c = GetParam();
  zvrt_alloc_fail_all(1);
  EXPECT_EQ(c.alloc(), nullptr);
  EXPECT_EQ(c.alloc(), nullptr);
  zvrt_alloc_fail_all(0);
  void *p = c.alloc();
  EXPECT_NE(p, nullptr);
  c.release(p);
}

INSTANTIATE_TEST_SUITE_P(All, RtAllocators, testing::ValuesIn(kAllocators),
                         [](const testing::TestParamInfo<allocator_case> &tp) { return std::string(tp.param.name); });

TEST(RtAlloc, BlocksAreZeroFilledWhereDocumented) {
  auto *c = static_cast<unsigned char *>(slab_dcalloc(64, 1, __FILE__, __LINE__));
  auto *s = static_cast<unsigned char *>(cmemstack_alloczero(2048));
  auto *k = static_cast<unsigned char *>(slab_cache_alloc(test_cache(), 0));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(c[i] | s[i] | k[i % 40], 0);
  zv_free(c);
  cmemstack_free(s);
  slab_cache_free(test_cache(), k);
}

TEST(RtAlloc, ReallocKeepsContentsAndFailureKeepsTheOldBlock) {
  auto *p = static_cast<char *>(zv_strdup("abcdef"));
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(slab_drealloc(p, 4096, __FILE__, __LINE__), nullptr);
  EXPECT_STREQ(p, "abcdef");
  auto *q = static_cast<char *>(slab_drealloc(p, 4096, __FILE__, __LINE__));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "abcdef");
  zv_free(q);
}

TEST(RtAlloc, ReportNamesTheAllocationSites) {
  zvtest::LogCapture logs;
  void *p = slab_dmalloc(123, "here.c", 42);
  unsigned long n = zvrt_alloc_report();
  EXPECT_GE(n, 1u);
  EXPECT_TRUE(logs.has("here.c:42 123"));
  zv_free(p);
  logs.clear();
  zvrt_alloc_report();
  EXPECT_FALSE(logs.has("here.c:42 123"));
}

TEST(RtAlloc, FreeOfNullIsHarmless) {
  long live = zvrt_alloc_live();
  zv_free(nullptr);
  slab_cache_free(test_cache(), nullptr);
  cmemstack_free(nullptr);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

TEST(RtAlloc, SeamAndCountsArePerThread) {
  zvrt_alloc_fail_all(1);
  void *other = nullptr;
  long other_live = -1;
  std::thread t([&] {
    other = zv_malloc(8);
    other_live = zvrt_alloc_live();
    zv_free(other);
  });
  t.join();
  zvrt_alloc_fail_all(0);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(other_live, 1);
}

// A block freed or resized by another thread leaves the allocating
// thread's count (not the freeing thread's); a block may outlive the thread
// that allocated it.
TEST(RtAlloc, BlocksCrossingThreadsAreCountedForTheirAllocator) {
  long live = zvrt_alloc_live();
  void *mine = zv_malloc(24);
  void *resized = zv_malloc(24);
  void *orphan = nullptr;
  long other_before = -1, other_after_free = -1, other_after_realloc = -1;
  std::thread([&] {
    other_before = zvrt_alloc_live();
    zv_free(mine);
    other_after_free = zvrt_alloc_live();
    resized = slab_drealloc(resized, 4000, "there.c", 7);
    other_after_realloc = zvrt_alloc_live();
    orphan = slab_dmalloc(77, "gone.c", 9);
  }).join();
  EXPECT_EQ(other_after_free, other_before);
  EXPECT_EQ(other_after_realloc, other_before + 1) << "a resized block belongs to the resizing thread";
  EXPECT_EQ(zvrt_alloc_live(), live);
  zvtest::LogCapture logs;
  zvrt_alloc_report();
  EXPECT_FALSE(logs.has("gone.c:9 77"));
  EXPECT_FALSE(logs.has("there.c:7 4000"));
  zv_free(resized);
  zv_free(orphan);  // its thread has ended
  EXPECT_EQ(zvrt_alloc_live(), live);
}

// One line per live block, also for blocks of one site and size.
TEST(RtAlloc, ReportCountsEveryBlockOfASite) {
  zvtest::LogCapture logs;
  unsigned long base = zvrt_alloc_report();
  void *a = slab_dmalloc(5, "same.c", 1);
  void *b = slab_dmalloc(5, "same.c", 1);
  void *c = slab_dmalloc(6, "same.c", 1);
  EXPECT_EQ(zvrt_alloc_report(), base + 3);
  zv_free(b);
  logs.clear();
  EXPECT_EQ(zvrt_alloc_report(), base + 2);
  EXPECT_TRUE(logs.has("same.c:1 5"));
  EXPECT_TRUE(logs.has("same.c:1 6"));
  zv_free(a);
  zv_free(c);
  EXPECT_EQ(zvrt_alloc_report(), base);
}

// Object caches carve objects from chunks: many objects, in any order of
// freeing, cross chunk boundaries; every one is counted, and the chunks go
// back to the heap when they empty.
TEST(RtCache, ManyObjectsAreDistinctCountedAndTheirChunksGoBack) {
  slab_cache *cache = slab_cache_create("rt_many", 360, 0, nullptr, nullptr);
  ASSERT_NE(cache, nullptr);
  // The thread's accounting entry for the cache is made once and stays.
  slab_cache_free(cache, slab_cache_alloc(cache, 0));
  const long live = zvrt_alloc_live();
  std::vector<unsigned char *> objects;
  objects.reserve(3000);
  const size_t heap0 = mallinfo2().uordblks;
  for (int i = 0; i < 3000; ++i) {
    auto *p = static_cast<unsigned char *>(slab_cache_alloc(cache, 0));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    for (int b = 0; b < 360; ++b) ASSERT_EQ(p[b], 0) << "object " << i;
    std::memset(p, i & 0xff, 360);  // overruns into a neighbour show below
    objects.push_back(p);
  }
  EXPECT_EQ(zvrt_alloc_live(), live + 3000);
  for (size_t i = 0; i < objects.size(); ++i)
    for (int b = 0; b < 360; ++b) ASSERT_EQ(objects[i][b], i & 0xff) << "object " << i;
  {
    zvtest::LogCapture logs;
    zvrt_alloc_report();
    EXPECT_TRUE(logs.has("rt_many:0 360"));
  }
  std::shuffle(objects.begin(), objects.end(), std::mt19937(7));
  for (void *p : objects) slab_cache_free(cache, p);
  EXPECT_EQ(zvrt_alloc_live(), live);
  EXPECT_LT(mallinfo2().uordblks, heap0 + 4096) << "emptied chunks stay on the heap";
  zvtest::LogCapture logs;
  slab_cache_destroy(cache);
  EXPECT_TRUE(logs.lines().empty());
}

// A freed object taken again comes back zero-filled; a second free of one
// object is refused and reported, and the object is not handed out twice.
TEST(RtCache, ReusedObjectsAreZeroAndADoubleFreeIsRefused) {
  slab_cache *cache = slab_cache_create("rt_reuse", 40, 0, nullptr, nullptr);
  ASSERT_NE(cache, nullptr);
  const long live = zvrt_alloc_live();
  void *keep = slab_cache_alloc(cache, 0);  // holds the chunk
  auto *a = static_cast<unsigned char *>(slab_cache_alloc(cache, 0));
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xff, 40);
  slab_cache_free(cache, a);
  {
    zvtest::LogCapture logs;
    slab_cache_free(cache, a);
    EXPECT_TRUE(logs.has("slab_cache_free: rt_reuse: not a live object of the cache"));
  }
  EXPECT_EQ(zvrt_alloc_live(), live + 1);
  auto *b = static_cast<unsigned char *>(slab_cache_alloc(cache, 0));
  auto *c = static_cast<unsigned char *>(slab_cache_alloc(cache, 0));
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(b, c);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(b[i] | c[i], 0);
  for (void *p : {keep, static_cast<void *>(b), static_cast<void *>(c)}) slab_cache_free(cache, p);
  EXPECT_EQ(zvrt_alloc_live(), live);
  slab_cache_destroy(cache);
}

// Objects count for the thread that took them, whichever thread frees
// them, also after that thread has ended; threads take and free at once.
TEST(RtCache, ObjectsCrossingThreadsAreCountedForTheirTaker) {
  slab_cache *cache = slab_cache_create("rt_threads", 100, 0, nullptr, nullptr);
  ASSERT_NE(cache, nullptr);
  const long live = zvrt_alloc_live();
  std::vector<void *> theirs;
  long their_live = -1;
  std::thread([&] {
    for (int i = 0; i < 500; ++i) theirs.push_back(slab_cache_alloc(cache, 0));
    their_live = zvrt_alloc_live();
  }).join();
  EXPECT_EQ(their_live, 500);
  EXPECT_EQ(zvrt_alloc_live(), live);
  void *mine = slab_cache_alloc(cache, 0);
  EXPECT_EQ(zvrt_alloc_live(), live + 1);
  for (void *p : theirs) slab_cache_free(cache, p);  // their thread has ended
  EXPECT_EQ(zvrt_alloc_live(), live + 1);
  {
    zvtest::LogCapture logs;
    zvrt_alloc_report();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"rt_threads:0 100"});
  }
  slab_cache_free(cache, mine);

  auto churn = [cache](long *left) {
    std::vector<void *> held;
    for (int round = 0; round < 20000; ++round) {
      if (held.size() < 300 && (round % 3 != 0 || held.empty())) {
        held.push_back(slab_cache_alloc(cache, 0));
      } else {
        slab_cache_free(cache, held.back());
        held.pop_back();
      }
    }
    for (void *p : held) slab_cache_free(cache, p);
    *left = zvrt_alloc_live();
  };
  long left_a = -1, left_b = -1;
  std::thread a(churn, &left_a), b(churn, &left_b);
  a.join();
  b.join();
  EXPECT_EQ(left_a, 0);
  EXPECT_EQ(left_b, 0);
  EXPECT_EQ(zvrt_alloc_live(), live);
  zvtest::LogCapture logs;
  slab_cache_destroy(cache);
  EXPECT_TRUE(logs.lines().empty());
}

// Per-thread memory.

std::vector<std::string> *g_order = nullptr;

void record(const char *what) {
  if (g_order != nullptr) g_order->push_back(what);
}

struct block_with_timer {
  ctimer *timer;
  csock *sock;
  void *loop;
  int closed;
};

void *make_block(void) {
  return zv_calloc(1, sizeof(block_with_timer));
}

TEST(RtThreadMem, BlockIsZeroFilledOfSizeAndStaysTheSame) {
  cthreadmem_key *key = nullptr;
  ASSERT_EQ(cthreadmem_create_key(&key, 256, nullptr, nullptr), 0);
  auto *b = static_cast<unsigned char *>(cthreadmem_get_specific(key));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(b[i], 0);
  b[0] = 7;
  EXPECT_EQ(cthreadmem_get_specific(key), b);
  void *other = nullptr;
  std::thread([&] { other = cthreadmem_get_specific(key); }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, b);
  cthreadmem_delete_key(key);
}

TEST(RtThreadMem, DestructorsRunAtThreadEndInReverseKeyOrderWithTheLoopAlive) {
  std::vector<std::string> order;
  g_order = &order;
  cthreadmem_key *first = nullptr, *second = nullptr, *third = nullptr;
  ASSERT_EQ(cthreadmem_create_key(&first, 8, nullptr, [](void *) { record("first"); }), 0);
  // The second key's block holds a timer and a socket that its destructor
  // frees and closes through the runtime.
  ASSERT_EQ(cthreadmem_create_key(&second, 0, make_block,
                                  [](void *p) {
                                    auto *b = static_cast<block_with_timer *>(p);
                                    record(zvrt_loop_uv() == b->loop ? "second: same loop" : "second: new loop");
                                    ctimer_free_internal(&b->timer, 2);
                                    unsigned long before = zvrt_csock_count();
                                    csock_close(b->sock, 0);
                                    record(b->closed == 1 && zvrt_csock_count() == before - 1 ? "second: closed"
                                                                                              : "second: not closed");
                                    zv_free(b);
                                  }),
            0);
  ASSERT_EQ(cthreadmem_create_key(&third, 8, nullptr, [](void *) { record("third"); }), 0);

  std::thread t([&] {
    cthreadmem_get_specific(first);
    auto *b = static_cast<block_with_timer *>(cthreadmem_get_specific(second));
    cthreadmem_get_specific(third);
    b->loop = zvrt_loop_uv();
    ASSERT_EQ(ctimer_setup_internal(
                  nullptr, &b->timer, 2, 0, 60, 1, [](ctimer *, void *) {}, nullptr, 0, 0),
              0);
    csock_sockaddr sa{};
    sa.in.sin_family = AF_INET;
    sa.in.sin_addr.s_addr = htonl(0x7f000051);  // 127.0.0.81
    b->sock = csock_dgramserver(
        &sa, 2048, 0, nullptr, nullptr, [](csock *, void *arg) { ++static_cast<block_with_timer *>(arg)->closed; }, b);
    ASSERT_NE(b->sock, nullptr);
  });
  t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"third", "second: same loop", "second: closed", "first"}));
  g_order = nullptr;
  cthreadmem_delete_key(first);
  cthreadmem_delete_key(second);
  cthreadmem_delete_key(third);
}

TEST(RtThreadMem, DeleteKeyRunsTheDestructorOfTheBlock) {
  static int destroyed;
  destroyed = 0;
  cthreadmem_key *key = nullptr;
  ASSERT_EQ(cthreadmem_create_key(&key, 16, nullptr, [](void *) { ++destroyed; }), 0);
  ASSERT_NE(cthreadmem_get_specific(key), nullptr);
  cthreadmem_delete_key(key);
  EXPECT_EQ(destroyed, 1);
  cthreadmem_delete_key(key);  // harmless twice
  EXPECT_EQ(destroyed, 1);
}

TEST(RtThreadMem, ConstructorGivesTheBlock) {
  static int made;
  made = 0;
  cthreadmem_key *key = nullptr;
  ASSERT_EQ(cthreadmem_create_key(
                &key, 0,
                [] {
                  ++made;
                  return zv_calloc(1, 32);
                },
                [](void *p) { zv_free(p); }),
            0);
  void *a = cthreadmem_get_specific(key);
  void *b = cthreadmem_get_specific(key);
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);
  long live = zvrt_alloc_live();
  cthreadmem_delete_key(key);
  EXPECT_EQ(zvrt_alloc_live(), live - 1);
}

}  // namespace
