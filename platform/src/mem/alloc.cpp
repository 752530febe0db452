// Tagged allocation: a small header in front of every block names its
// allocation site, links it into the process-wide list of live blocks (for
// leak reports) and records the allocating thread.
#include "mem/alloc.h"
#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "loop/thread.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

namespace zvrt {

namespace {

constexpr uint32_t kLive = 0x7a76626bu;  // "zvbk"
constexpr uint32_t kDead = 0x64656164u;  // "dead"

struct alignas(16) blockhdr {
  blockhdr *prev;
  blockhdr *next;
  const char *file;
  size_t size;
  uint64_t owner;  // serial of the allocating thread's record
  int line;
  uint32_t magic;
};
static_assert(sizeof(blockhdr) % 16 == 0, "blocks stay 16-byte aligned");

struct block_list {
  std::mutex mu;
  blockhdr head{&head, &head, nullptr, 0, 0, 0, 0};
};

block_list &blocks() {
  static auto *list = new block_list;  // lives as long as the process
  return *list;
}

void link(blockhdr *h) {
  auto &l = blocks();
  std::lock_guard<std::mutex> lock(l.mu);
  h->next = &l.head;
  h->prev = l.head.prev;
  l.head.prev->next = h;
  l.head.prev = h;
}

void unlink(blockhdr *h) {
  auto &l = blocks();
  std::lock_guard<std::mutex> lock(l.mu);
  h->prev->next = h->next;
  h->next->prev = h->prev;
  h->prev = h->next = nullptr;
}

blockhdr *header_of(void *block) {
  return static_cast<blockhdr *>(block) - 1;
}

}  // namespace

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
  void *raw = zero ? std::calloc(1, sizeof(blockhdr) + size) : std::malloc(sizeof(blockhdr) + size);
  if (raw == nullptr) return nullptr;
  thread_rec *t = self();
  auto *h = static_cast<blockhdr *>(raw);
  h->file = file != nullptr ? file : "?";
  h->line = line;
  h->size = size;
  h->owner = t->serial;
  h->magic = kLive;
  link(h);
  ++t->live;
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
  // Unlink first: the list must never point at a block realloc moved.
  unlink(h);
  auto *moved = static_cast<blockhdr *>(std::realloc(h, sizeof(blockhdr) + size));
  if (moved == nullptr) {
    link(h);
    return nullptr;
  }
  moved->size = size;
  moved->file = file != nullptr ? file : moved->file;
  moved->line = line;
  link(moved);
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
  unlink(h);
  if (thread_rec *t = self_if_exists()) --t->live;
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
  return zvrt::self()->live;
}

ZVRT_API unsigned long zvrt_alloc_report(void) {
  uint64_t me = zvrt::self()->serial;
  std::vector<std::string> lines;
  {
    auto &l = zvrt::blocks();
    std::lock_guard<std::mutex> lock(l.mu);
    for (zvrt::blockhdr *h = l.head.next; h != &l.head; h = h->next) {
      if (h->owner != me) continue;
      char line[512];
      std::snprintf(line, sizeof line, "%s:%d %zu", h->file, h->line, h->size);
      lines.emplace_back(line);
    }
  }
  for (const auto &line : lines) infomsg("%s", line.c_str());
  return lines.size();
}

}  // extern "C"
