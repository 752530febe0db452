// 4-ary min-heap of armed timers ordered by (deadline, arming order).
// Each slot holds its key, so sifting reads one contiguous array; each
// timer knows its position, so cancelling is O(log n); the slot array only
// grows (doubling), so re-arming never allocates.
#include "timer/heap.h"

#include <cstdlib>

namespace zvrt {

namespace {

constexpr size_t kArity = 4;

bool earlier(const heap_slot &a, const heap_slot &b) {
  return a.deadline_ns < b.deadline_ns || (a.deadline_ns == b.deadline_ns && a.seq < b.seq);
}

void place(timer_heap &h, size_t i, const heap_slot &s) {
  h.slots[i] = s;
  s.tm->heap_index = static_cast<uint32_t>(i);
}

void sift_up(timer_heap &h, size_t i, heap_slot s) {
  while (i > 0) {
    size_t parent = (i - 1) / kArity;
    if (!earlier(s, h.slots[parent])) break;
    place(h, i, h.slots[parent]);
    i = parent;
  }
  place(h, i, s);
}

void sift_down(timer_heap &h, size_t i, heap_slot s) {
  for (;;) {
    size_t first = kArity * i + 1;
    if (first >= h.len) break;
    size_t last = first + kArity < h.len ? first + kArity : h.len;
    size_t best = first;
    for (size_t c = first + 1; c < last; ++c)
      if (earlier(h.slots[c], h.slots[best])) best = c;
    if (!earlier(h.slots[best], s)) break;
    place(h, i, h.slots[best]);
    i = best;
  }
  place(h, i, s);
}

}  // namespace

bool heap_insert(thread_rec *t, ctimer *tm) {
  timer_heap &h = t->heap;
  if (h.len == h.cap) {
    size_t cap = h.cap != 0 ? h.cap * 2 : 64;
    if (cap >= kNotArmed) return false;
    auto *slots = static_cast<heap_slot *>(std::realloc(h.slots, cap * sizeof(heap_slot)));
    if (slots == nullptr) return false;
    h.slots = slots;
    h.cap = cap;
  }
  sift_up(h, h.len++, heap_slot{tm->deadline_ns, tm->seq, tm});
  return true;
}

void heap_remove(thread_rec *t, ctimer *tm) {
  timer_heap &h = t->heap;
  size_t i = tm->heap_index;
  tm->heap_index = kNotArmed;
  heap_slot last = h.slots[--h.len];
  if (i == h.len) return;
  if (i > 0 && earlier(last, h.slots[(i - 1) / kArity]))
    sift_up(h, i, last);
  else
    sift_down(h, i, last);
}

ctimer *heap_top(thread_rec *t) {
  return t->heap.len != 0 ? t->heap.slots[0].tm : nullptr;
}

}  // namespace zvrt
