// Fixed-size object caches. Objects are carved from chunks, so that an
// object costs one pointer besides its own bytes, and taking one is a
// list operation rather than a heap allocation.
//
// Every object is still counted like a block of the tagged allocator:
// under the allocating thread's record, with the cache's name as the site
// and the object size as the size, so live counts, leak reports and the
// failure seam see each object. The chunks of one thread form a pool, so
// that all objects of a chunk count for the same thread; the chunk holds
// that thread's record and entry. A pool lasts while it has chunks, and a
// chunk is given back to the heap when its last object is freed.
//
// Behind each object a pointer names its chunk (with the low bit set while
// the object is free), which is how a free finds the chunk and tells a
// live object from one freed already. An object is cleared when taken.
//
// One lock per cache guards its pools and chunks, so that an object may
// be freed by another thread than the one that took it. It is held for a
// few list operations (and the rare chunk from the heap), so a waiter
// yields rather than sleeps; taking it is one atomic exchange and giving
// it back a plain store, where a mutex costs two atomic operations.
#include <sched.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "mem/alloc.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

namespace {

struct slab_pool;

struct slab_chunk {
  slab_cache *cache;
  slab_pool *pool;
  zvrt::alloc_owner *owner;
  uint32_t entry;
  uint32_t capacity;  // objects
  uint32_t live;
  uint32_t carved;   // objects handed out at least once, from the start
  void *free;        // freed objects, linked through their first word
  slab_chunk *prev;  // in the pool's list of chunks with room
  slab_chunk *next;
};

// The chunks of one thread's record.
struct slab_pool {
  zvrt::alloc_owner *owner;
  uint32_t entry;
  uint32_t chunks;
  slab_chunk *room;  // chunks with a free object
  slab_pool *next;
};

constexpr size_t kAlign = alignof(std::max_align_t);
// A pool's first chunk is small (a process with a few objects keeps little),
// and each further one twice the size of the one before, up to kMaxChunk.
constexpr size_t kMinChunk = 4096;
constexpr size_t kMaxChunk = 65536;
constexpr uintptr_t kFreeBit = 1;

constexpr size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

constexpr size_t kObjectsAt = round_up(sizeof(slab_chunk), kAlign);

// Under AddressSanitizer an object's bytes are poisoned while it is not
// handed out, so that a use after free or a write past an object into a
// free neighbour is caught as with separate blocks.
#if defined(__SANITIZE_ADDRESS__)
void hide(const void *p, size_t n) {
  __asan_poison_memory_region(p, n);
}
void show(const void *p, size_t n) {
  __asan_unpoison_memory_region(p, n);
}
#else
void hide(const void *, size_t) {}
void show(const void *, size_t) {}
#endif

class cache_lock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) sched_yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace

struct slab_cache {
  std::string name;
  size_t size;
  size_t tag_at;  // where an object's chunk pointer lies, from its start
  size_t stride;  // object, pointer and padding
  void (*ctor)(void *);
  void (*dtor)(void *);
  cache_lock lock;
  slab_pool *pools = nullptr;
  long live = 0;  // under lock
};

namespace {

uintptr_t &tag_of(const slab_cache *cache, void *object) {
  return *reinterpret_cast<uintptr_t *>(static_cast<char *>(object) + cache->tag_at);
}

char *object_at(const slab_cache *cache, slab_chunk *c, uint32_t i) {
  return reinterpret_cast<char *>(c) + kObjectsAt + size_t(i) * cache->stride;
}

void room_push(slab_pool *p, slab_chunk *c) {
  c->prev = nullptr;
  c->next = p->room;
  if (p->room != nullptr) p->room->prev = c;
  p->room = c;
}

void room_unlink(slab_pool *p, slab_chunk *c) {
  if (c->prev != nullptr)
    c->prev->next = c->next;
  else
    p->room = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

// The pool of the record, made when missing (on the record's thread);
// null without memory. The one found is moved to the front.
slab_pool *pool_of(slab_cache *cache, zvrt::alloc_owner *o) {
  slab_pool **at = &cache->pools;
  for (slab_pool *p = *at; p != nullptr; at = &p->next, p = p->next) {
    if (p->owner != o) continue;
    *at = p->next;
    p->next = cache->pools;
    cache->pools = p;
    return p;
  }
  auto *p = new (std::nothrow) slab_pool{o, 0, 0, nullptr, cache->pools};
  if (p == nullptr) return nullptr;
  p->entry = zvrt::alloc_entry(o, cache->name.c_str(), 0, cache->size);
  cache->pools = p;
  return p;
}

void pool_drop(slab_cache *cache, slab_pool *p) {
  for (slab_pool **at = &cache->pools; *at != nullptr; at = &(*at)->next) {
    if (*at != p) continue;
    *at = p->next;
    delete p;
    return;
  }
}

slab_chunk *chunk_make(slab_cache *cache, slab_pool *p) {
  size_t bytes = kMaxChunk;
  if (p->chunks < 8 && (kMinChunk << p->chunks) < kMaxChunk) bytes = kMinChunk << p->chunks;
  if (bytes < kObjectsAt + cache->stride) bytes = kObjectsAt + cache->stride;
  // Not cleared here: each object is cleared when it is taken, just before
  // its first use.
  void *block = std::malloc(bytes);
  if (block == nullptr) return nullptr;
  auto *c = static_cast<slab_chunk *>(block);
  std::memset(c, 0, sizeof *c);
  c->cache = cache;
  c->pool = p;
  c->owner = p->owner;
  c->entry = p->entry;
  c->capacity = uint32_t((bytes - kObjectsAt) / cache->stride);
  hide(static_cast<char *>(block) + kObjectsAt, bytes - kObjectsAt);
  ++p->chunks;
  room_push(p, c);
  return c;
}

// An object of the calling thread's pool, zero-filled; null without memory.
void *take(slab_cache *cache, zvrt::alloc_owner *o, uint32_t *entry) {
  std::lock_guard<cache_lock> held(cache->lock);
  slab_pool *p = pool_of(cache, o);
  if (p == nullptr) return nullptr;
  slab_chunk *c = p->room != nullptr ? p->room : chunk_make(cache, p);
  if (c == nullptr) {
    if (p->chunks == 0) pool_drop(cache, p);
    return nullptr;
  }
  char *object;
  if (c->free != nullptr) {
    object = static_cast<char *>(c->free);
    show(object, cache->size);
    std::memcpy(&c->free, object, sizeof c->free);
  } else {
    object = object_at(cache, c, c->carved++);
    show(object, cache->stride);
  }
  std::memset(object, 0, cache->size);
  tag_of(cache, object) = reinterpret_cast<uintptr_t>(c);
  if (++c->live == c->capacity) room_unlink(p, c);
  ++cache->live;
  *entry = c->entry;
  return object;
}

}  // namespace

extern "C" {

ZVRT_API slab_cache *slab_cache_create(const char *name, size_t size, unsigned, void (*ctor)(void *),
                                       void (*dtor)(void *)) {
  if (name == nullptr || size == 0 || size > SIZE_MAX / 4) {
    bugmsg("slab_cache_create: needs a name and a size");
    return nullptr;
  }
  auto *cache = new (std::nothrow) slab_cache;
  if (cache == nullptr) return nullptr;
  cache->name = name;
  cache->size = size;
  cache->tag_at = round_up(size, sizeof(uintptr_t));
  cache->stride = round_up(cache->tag_at + sizeof(uintptr_t), kAlign);
  cache->ctor = ctor;
  cache->dtor = dtor;
  return cache;
}

ZVRT_API void *slab_cache_alloc(slab_cache *cache, unsigned) {
  if (cache == nullptr) return nullptr;
  if (zvrt::alloc_should_fail()) return nullptr;
  zvrt::alloc_owner *o = zvrt::alloc_owner_here();
  if (o == nullptr) return nullptr;
  uint32_t entry = 0;
  void *object = take(cache, o, &entry);
  if (object == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  zvrt::count_block_in(o, entry);
  if (cache->ctor != nullptr) cache->ctor(object);
  return object;
}

ZVRT_API void slab_cache_free(slab_cache *cache, void *block) {
  if (cache == nullptr || block == nullptr) return;
  if (cache->dtor != nullptr) cache->dtor(block);
  zvrt::alloc_owner *owner;
  uint32_t entry;
  {
    std::lock_guard<cache_lock> held(cache->lock);
    uintptr_t &tag = tag_of(cache, block);
    auto *c = reinterpret_cast<slab_chunk *>(tag & ~kFreeBit);
    if ((tag & kFreeBit) != 0 || c == nullptr || c->cache != cache) {
      bugmsg("slab_cache_free: %s: not a live object of the cache", cache->name.c_str());
      return;
    }
    tag |= kFreeBit;
    owner = c->owner;
    entry = c->entry;
    --cache->live;
    slab_pool *p = c->pool;
    if (c->live-- == c->capacity) room_push(p, c);
    if (c->live == 0) {
      // Given back; its thread's pool goes with its last chunk.
      room_unlink(p, c);
      std::free(c);
      if (--p->chunks == 0) pool_drop(cache, p);
    } else {
      std::memcpy(block, &c->free, sizeof c->free);
      c->free = block;
      hide(block, cache->size);
    }
  }
  // After the chunk's bookkeeping: this may end the record of a thread
  // that has ended.
  zvrt::count_block_out(owner, entry);
}

ZVRT_API void slab_cache_destroy(slab_cache *cache) {
  if (cache == nullptr) return;
  long live;
  {
    std::lock_guard<cache_lock> held(cache->lock);
    live = cache->live;
  }
  if (live != 0) {
    // Its objects stay valid: the cache and its chunks are left in place.
    bugmsg("slab_cache_destroy: %s: %ld objects still in use", cache->name.c_str(), live);
    return;
  }
  delete cache;
}

}  // extern "C"
