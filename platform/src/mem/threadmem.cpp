// Per-thread memory slots.
//
// A key is a process-wide slot number; each thread record holds the
// thread's block of every key at that number. Keys are never reused, so
// their numbers also give the order of creation that the destructors
// follow (the most recently created key first).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "loop/thread.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

struct cthreadmem_key {
  size_t index;
  size_t size;
  void *(*ctor)(void);
  void (*dtor)(void *block);
  bool deleted;
};

namespace zvrt {

namespace {

// Every key ever created, by index; guarded by threads_mutex.
std::vector<cthreadmem_key *> &keys_locked() {
  static auto *keys = new std::vector<cthreadmem_key *>;
  return *keys;
}

void destroy_block(const cthreadmem_key *key, void *block) {
  if (key->dtor != nullptr) key->dtor(block);
  // A block the runtime made (no constructor) is the runtime's to free.
  if (key->ctor == nullptr) std::free(block);
}

}  // namespace

void threadmem_thread_end(thread_rec *t) {
  // A destructor may touch another key's slot again and so create a new
  // block; a few rounds clear those too (as pthread does).
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<const cthreadmem_key *, void *>> found;
    {
      std::lock_guard<std::mutex> lock(threads_mutex());
      auto &keys = keys_locked();
      for (size_t i = t->blocks.size(); i-- > 0;) {
        if (t->blocks[i] == nullptr) continue;
        found.emplace_back(keys[i], t->blocks[i]);
        t->blocks[i] = nullptr;
      }
    }
    if (found.empty()) return;
    for (auto &[key, block] : found) destroy_block(key, block);
  }
}

}  // namespace zvrt

using zvrt::thread_rec;

extern "C" {

ZVRT_API int cthreadmem_create_key(cthreadmem_key **key, size_t size, void *(*ctor)(void), void (*dtor)(void *block)) {
  if (key == nullptr) {
    bugmsg("cthreadmem_create_key: no key slot");
    return -1;
  }
  auto *k = new (std::nothrow) cthreadmem_key{0, size, ctor, dtor, false};
  if (k == nullptr) return -1;
  std::lock_guard<std::mutex> lock(zvrt::threads_mutex());
  auto &keys = zvrt::keys_locked();
  k->index = keys.size();
  keys.push_back(k);
  *key = k;
  return 0;
}

ZVRT_API void *cthreadmem_get_specific(cthreadmem_key *key) {
  if (key == nullptr) {
    bugmsg("cthreadmem_get_specific: no key");
    return nullptr;
  }
  thread_rec *t = zvrt::self();
  if (key->index < t->blocks.size() && t->blocks[key->index] != nullptr) return t->blocks[key->index];
  if (key->deleted) {
    bugmsg("cthreadmem_get_specific: key was deleted");
    return nullptr;
  }
  void *block;
  if (key->ctor != nullptr) {
    block = key->ctor();
    if (block == nullptr) return nullptr;  // the next call tries again
  } else {
    block = std::calloc(1, key->size != 0 ? key->size : 1);
    if (block == nullptr) {
      std::fprintf(stderr, "zvrt: out of memory for a per-thread block\n");
      std::abort();
    }
  }
  std::lock_guard<std::mutex> lock(zvrt::threads_mutex());
  if (t->blocks.size() <= key->index) t->blocks.resize(key->index + 1, nullptr);
  t->blocks[key->index] = block;
  return block;
}

ZVRT_API void cthreadmem_delete_key(cthreadmem_key *key) {
  if (key == nullptr) return;
  std::vector<void *> found;
  {
    std::lock_guard<std::mutex> lock(zvrt::threads_mutex());
    if (key->deleted) return;
    key->deleted = true;
    for (thread_rec *t : zvrt::threads_locked()) {
      if (key->index < t->blocks.size() && t->blocks[key->index] != nullptr) {
        found.push_back(t->blocks[key->index]);
        t->blocks[key->index] = nullptr;
      }
    }
  }
  // The key record stays (marked deleted) so that a late use is caught.
  for (void *block : found) zvrt::destroy_block(key, block);
}

}  // extern "C"
