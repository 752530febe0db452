// Tagged allocation without a process-wide lock.
//
// A 16-byte header in front of every block names the allocating thread's
// accounting record and the entry there that counts the block: one entry
// per allocation site and size (file, line, size). The allocating thread
// changes its own counts with plain stores; a block freed by another
// thread is counted in the entry's atomic "freed elsewhere" count instead,
// and the two are merged only when read (live counts and leak reports).
// A thread's record outlives the thread while some of its blocks are
// still live, so that a late free elsewhere still finds it.
#include "mem/alloc.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "loop/thread.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

namespace zvrt {

namespace {

constexpr uint32_t kLive = 0x7a76626bu;  // "zvbk"
constexpr uint32_t kDead = 0x64656164u;  // "dead"

// The blocks of one site and size allocated by one thread.
struct site_entry {
  const char *file;
  size_t size;
  int line;
  long live;                             // allocating thread only
  std::atomic<long> freed_elsewhere{0};  // by other threads
};

// Entries live in chunks that never move, so that another thread may
// reach an entry while the owner adds new ones.
constexpr uint32_t kChunkBits = 7;
constexpr uint32_t kChunk = 1u << kChunkBits;
constexpr uint32_t kChunks = 512;
// Entry 0 counts the blocks of sites that found no entry of their own
// (the table is full); it reports them as "?:0 0".
constexpr uint32_t kOverflow = 0;

}  // namespace

struct alloc_owner {
  long live = 0;  // allocating thread only
  std::atomic<long> freed_elsewhere{0};
  // Set when the thread has ended with blocks still live; whoever takes
  // `claimed` first (the ending thread, or the thread that frees the last
  // block) frees the record.
  std::atomic<bool> ended{false};
  std::atomic<bool> claimed{false};
  site_entry *chunks[kChunks] = {};
  uint32_t entries = 0;
  // Open addressing from (file, line, size) to entry + 1 (0 = empty);
  // the allocating thread's only.
  uint32_t *index = nullptr;
  uint32_t index_cap = 0;
};

namespace {

struct alignas(16) blockhdr {
  alloc_owner *owner;
  uint32_t entry;
  uint32_t magic;
};
static_assert(sizeof(blockhdr) == 16, "a block's header is two words");

site_entry &entry_at(alloc_owner *o, uint32_t i) {
  return o->chunks[i >> kChunkBits][i & (kChunk - 1)];
}

size_t hash_of(const char *file, int line, size_t size) {
  uint64_t h = reinterpret_cast<uintptr_t>(file) * 0x9e3779b97f4a7c15ull;
  h ^= (static_cast<uint64_t>(static_cast<uint32_t>(line)) << 32 | (size & 0xffffffffu)) * 0xc2b2ae3d27d4eb4full;
  h ^= static_cast<uint64_t>(size) >> 32;
  return static_cast<size_t>(h ^ (h >> 29));
}

bool new_entry(alloc_owner *o, const char *file, int line, size_t size, uint32_t *out) {
  uint32_t i = o->entries;
  if (i >= kChunk * kChunks) return false;
  if ((i & (kChunk - 1)) == 0) {
    auto *chunk = new (std::nothrow) site_entry[kChunk];
    if (chunk == nullptr) return false;
    o->chunks[i >> kChunkBits] = chunk;
  }
  site_entry &e = entry_at(o, i);
  e.file = file;
  e.line = line;
  e.size = size;
  e.live = 0;
  o->entries = i + 1;
  *out = i;
  return true;
}

bool grow_index(alloc_owner *o) {
  uint32_t cap = o->index_cap != 0 ? o->index_cap * 2 : 256;
  auto *index = static_cast<uint32_t *>(std::calloc(cap, sizeof(uint32_t)));
  if (index == nullptr) return false;
  for (uint32_t i = 1; i < o->entries; ++i) {
    const site_entry &e = entry_at(o, i);
    size_t at = hash_of(e.file, e.line, e.size) & (cap - 1);
    while (index[at] != 0) at = (at + 1) & (cap - 1);
    index[at] = i + 1;
  }
  std::free(o->index);
  o->index = index;
  o->index_cap = cap;
  return true;
}

// The entry of (file, line, size), made on first use.
uint32_t entry_of(alloc_owner *o, const char *file, int line, size_t size) {
  if (o->index_cap != 0) {
    size_t at = hash_of(file, line, size) & (o->index_cap - 1);
    for (uint32_t slot; (slot = o->index[at]) != 0; at = (at + 1) & (o->index_cap - 1)) {
      const site_entry &e = entry_at(o, slot - 1);
      if (e.file == file && e.line == line && e.size == size) return slot - 1;
    }
  }
  // Kept at most half full.
  if ((o->entries + 1) * 2 > o->index_cap && !grow_index(o)) return kOverflow;
  uint32_t i;
  if (!new_entry(o, file, line, size, &i)) return kOverflow;
  size_t at = hash_of(file, line, size) & (o->index_cap - 1);
  while (o->index[at] != 0) at = (at + 1) & (o->index_cap - 1);
  o->index[at] = i + 1;
  return i;
}

alloc_owner *owner_of(thread_rec *t) {
  if (t->alloc != nullptr) return t->alloc;
  auto *o = new (std::nothrow) alloc_owner;
  if (o == nullptr) return nullptr;
  uint32_t overflow;
  if (!new_entry(o, "?", 0, 0, &overflow)) {
    delete o;
    return nullptr;
  }
  t->alloc = o;
  return o;
}

void destroy_owner(alloc_owner *o) {
  for (site_entry *chunk : o->chunks) delete[] chunk;
  std::free(o->index);
  delete o;
}

}  // namespace

uint32_t alloc_entry(alloc_owner *o, const char *file, int line, size_t size) {
  return entry_of(o, file, line, size);
}

alloc_owner *alloc_owner_here() {
  return owner_of(self());
}

void count_block_in(alloc_owner *o, uint32_t entry) {
  ++entry_at(o, entry).live;
  ++o->live;
}

// Takes a block out of its owner's counts, from whichever thread.
void count_block_out(alloc_owner *o, uint32_t entry) {
  thread_rec *t = self_if_exists();
  if (t != nullptr && t->alloc == o) {
    --entry_at(o, entry).live;
    --o->live;
    return;
  }
  entry_at(o, entry).freed_elsewhere.fetch_add(1, std::memory_order_relaxed);
  // Last: the owner's thread end reads this total to know that nobody
  // touches its record any more. After the end the owner's own count
  // stays as it is, so the last free elsewhere frees the record.
  long freed = o->freed_elsewhere.fetch_add(1) + 1;
  if (o->ended.load() && o->live == freed && !o->claimed.exchange(true)) destroy_owner(o);
}

namespace {

void count_in(alloc_owner *o, blockhdr *h, const char *file, int line, size_t size) {
  h->owner = o;
  h->entry = entry_of(o, file, line, size);
  h->magic = kLive;
  count_block_in(o, h->entry);
}

void count_out(const blockhdr *h) {
  count_block_out(h->owner, h->entry);
}

long live_of(const alloc_owner *o) {
  return o->live - o->freed_elsewhere.load(std::memory_order_acquire);
}

blockhdr *header_of(void *block) {
  return static_cast<blockhdr *>(block) - 1;
}

}  // namespace

void alloc_thread_end(thread_rec *t) {
  alloc_owner *o = t->alloc;
  t->alloc = nullptr;
  // Blocks still live (handed to another thread, or leaked) keep the
  // record until the last of them is freed elsewhere.
  if (o == nullptr) return;
  o->ended.store(true);
  if (o->live == o->freed_elsewhere.load() && !o->claimed.exchange(true)) destroy_owner(o);
}

// An injected failure looks like a real one, errno included, so that a
// syserror line after it names the right cause.
bool alloc_should_fail() {
  thread_rec *t = self();
  bool fail = t->fail_all;
  if (!fail && t->fail_nth != 0) fail = --t->fail_nth == 0;
  if (fail) errno = ENOMEM;
  return fail;
}

void *alloc(size_t size, const char *file, int line, bool zero) {
  if (alloc_should_fail()) return nullptr;
  if (size > SIZE_MAX - sizeof(blockhdr)) return nullptr;
  alloc_owner *o = owner_of(self());
  if (o == nullptr) return nullptr;
  void *raw = zero ? std::calloc(1, sizeof(blockhdr) + size) : std::malloc(sizeof(blockhdr) + size);
  if (raw == nullptr) return nullptr;
  auto *h = static_cast<blockhdr *>(raw);
  count_in(o, h, file != nullptr ? file : "?", line, size);
  return h + 1;
}

void *realloc_block(void *block, size_t size, const char *file, int line) {
  if (block == nullptr) return alloc(size, file, line, false);
  blockhdr *h = header_of(block);
  if (h->magic != kLive) {
    bugmsg("slab_drealloc: %s:%d: not a live block", file != nullptr ? file : "?", line);
    return nullptr;
  }
  if (alloc_should_fail()) return nullptr;
  if (size > SIZE_MAX - sizeof(blockhdr)) return nullptr;
  alloc_owner *o = owner_of(self());
  if (o == nullptr) return nullptr;
  // The resized block belongs to the calling thread from now on.
  const blockhdr old = *h;
  if (file == nullptr) file = entry_at(old.owner, old.entry).file;
  auto *moved = static_cast<blockhdr *>(std::realloc(h, sizeof(blockhdr) + size));
  if (moved == nullptr) return nullptr;
  count_out(&old);
  count_in(o, moved, file, line, size);
  return moved + 1;
}

bool release(void *block, const char *file, int line) {
  if (block == nullptr) return true;
  blockhdr *h = header_of(block);
  if (h->magic != kLive) {
    bugmsg("slab_cbcontext_free: %s:%d: not a live block", file != nullptr ? file : "?", line);
    return false;
  }
  h->magic = kDead;
  count_out(h);
  std::free(h);
  return true;
}

}  // namespace zvrt

using zvrt::thread_rec;

extern "C" {

ZVRT_API void *slab_dmalloc(size_t size, const char *file, int line) {
  return zvrt::alloc(size, file, line, false);
}

ZVRT_API void *slab_dcalloc(size_t count, size_t size, const char *file, int line) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return zvrt::alloc(count * size, file, line, true);
}

ZVRT_API char *slab_dstrdup(const char *text, const char *file, int line) {
  if (text == nullptr) return nullptr;
  size_t len = std::strlen(text);
  auto *copy = static_cast<char *>(zvrt::alloc(len + 1, file, line, false));
  if (copy != nullptr) std::memcpy(copy, text, len + 1);
  return copy;
}

ZVRT_API void *slab_drealloc(void *block, size_t size, const char *file, int line) {
  return zvrt::realloc_block(block, size, file, line);
}

ZVRT_API void slab_cbcontext_free(void *block, const char *file, int line) {
  zvrt::release(block, file, line);
}

ZVRT_API void zvrt_alloc_fail_nth(unsigned long n) {
  zvrt::self()->fail_nth = n;
}

ZVRT_API void zvrt_alloc_fail_all(int on) {
  zvrt::self()->fail_all = on != 0;
}

ZVRT_API long zvrt_alloc_live(void) {
  const zvrt::alloc_owner *o = zvrt::self()->alloc;
  return o != nullptr ? zvrt::live_of(o) : 0;
}

ZVRT_API unsigned long zvrt_alloc_report(void) {
  zvrt::alloc_owner *o = zvrt::self()->alloc;
  if (o == nullptr) return 0;
  // Gathered first: the log may allocate.
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < o->entries; ++i) {
    const zvrt::site_entry &e = zvrt::entry_at(o, i);
    long n = e.live - e.freed_elsewhere.load(std::memory_order_acquire);
    if (n <= 0) continue;
    char line[512];
    std::snprintf(line, sizeof line, "%s:%d %zu", e.file, e.line, e.size);
    lines.insert(lines.end(), static_cast<size_t>(n), line);
  }
  for (const auto &line : lines) infomsg("%s", line.c_str());
  return lines.size();
}

}  // extern "C"
