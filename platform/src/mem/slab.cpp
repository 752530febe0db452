// Fixed-size object caches. Objects come from the tagged allocator (tagged
// with the cache's name), so they are counted, reported and subject to the
// failure seam like every other block.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "mem/alloc.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

struct slab_cache {
  std::string name;
  size_t size;
  void (*ctor)(void *);
  void (*dtor)(void *);
  std::atomic<long> live{0};
};

extern "C" {

ZVRT_API slab_cache *slab_cache_create(const char *name, size_t size, unsigned, void (*ctor)(void *),
                                       void (*dtor)(void *)) {
  if (name == nullptr || size == 0) {
    bugmsg("slab_cache_create: needs a name and a size");
    return nullptr;
  }
  auto *cache = new (std::nothrow) slab_cache;
  if (cache == nullptr) return nullptr;
  cache->name = name;
  cache->size = size;
  cache->ctor = ctor;
  cache->dtor = dtor;
  return cache;
}

ZVRT_API void *slab_cache_alloc(slab_cache *cache, unsigned) {
  if (cache == nullptr) return nullptr;
  void *block = zvrt::alloc(cache->size, cache->name.c_str(), 0, true);
  if (block == nullptr) return nullptr;
  if (cache->ctor != nullptr) cache->ctor(block);
  ++cache->live;
  return block;
}

ZVRT_API void slab_cache_free(slab_cache *cache, void *block) {
  if (cache == nullptr || block == nullptr) return;
  if (cache->dtor != nullptr) cache->dtor(block);
  if (zvrt::release(block, cache->name.c_str(), 0)) --cache->live;
}

ZVRT_API void slab_cache_destroy(slab_cache *cache) {
  if (cache == nullptr) return;
  long live = cache->live.load();
  if (live != 0) bugmsg("slab_cache_destroy: %s: %ld objects still in use", cache->name.c_str(), live);
  delete cache;
}

}  // extern "C"
