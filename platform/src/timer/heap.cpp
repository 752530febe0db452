// 4-ary min-heap of armed timers ordered by (deadline, arming order).
// Each slot holds its key, so sifting reads one contiguous array; each
// timer knows its position. Removing a timer that is not the earliest only
// empties its slot (O(1)): empty slots are dropped when they reach the top
// and, once they make up half of the heap, all at once by rebuilding it
// (O(n), so O(1) per removal). The order is a strict total order, so the
// timers fire in the same order whatever the heap's shape. The slot array
// grows by doubling when fewer than an eighth of its slots are empty (else
// it is rebuilt), and a full array with empty slots is rebuilt instead of
// grown when growing fails, so re-arming never fails. Once no more than a
// quarter of it holds timers it is halved (after a burst of timers the
// peak's array does not stay), which leaves room for as many again.
//
// A thread has two such heaps. Timers due within kNearNs when armed
// (retransmissions, short waits: most are stopped again soon) go to the
// near one, the others (renewals, lifetimes) to the far one; the earliest
// timer is the earlier of the two tops, so the order is the same as with
// one heap. A burst arms a short timer and a long one for every request:
// with one heap, each short timer climbed past long ones and moved their
// records (cold) out of its way; now the short ones sift among themselves
// in a small heap, and the long ones, armed mostly in deadline order, stay
// where they are appended.
#include "timer/heap.h"

#include <cstdlib>

namespace zvrt {

namespace {

constexpr size_t kArity = 4;
// Fewer empty slots than this are never worth a rebuild.
constexpr size_t kLeastRebuild = 64;
// The slot array is never halved below this.
constexpr size_t kLeastShrink = 1024;

bool earlier(const heap_slot &a, const heap_slot &b) {
  return a.deadline_ns < b.deadline_ns || (a.deadline_ns == b.deadline_ns && a.seq < b.seq);
}

void place(timer_heap &h, size_t i, const heap_slot &s) {
  h.slots[i] = s;
  if (s.tm != nullptr) s.tm->heap_index = static_cast<uint32_t>(i) | h.mark;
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

void pop_top(timer_heap &h) {
  if (h.slots[0].tm == nullptr) --h.dead;
  heap_slot last = h.slots[--h.len];
  if (h.len != 0) sift_down(h, 0, last);
}

// Drops the empty slots and restores the heap order bottom-up.
void rebuild(timer_heap &h) {
  size_t n = 0;
  for (size_t i = 0; i < h.len; ++i)
    if (h.slots[i].tm != nullptr) h.slots[n++] = h.slots[i];
  h.len = n;
  h.dead = 0;
  for (size_t i = 0; i < n; ++i) h.slots[i].tm->heap_index = static_cast<uint32_t>(i) | h.mark;
  if (n < 2) return;
  for (size_t i = (n - 2) / kArity + 1; i-- > 0;) sift_down(h, i, h.slots[i]);
}

bool grow(timer_heap &h) {
  size_t cap = h.cap != 0 ? h.cap * 2 : 64;
  if (cap >= kFarMark) return false;  // a position must leave the mark bit free
  auto *slots = static_cast<heap_slot *>(std::realloc(h.slots, cap * sizeof(heap_slot)));
  if (slots == nullptr) return false;
  h.slots = slots;
  h.cap = cap;
  return true;
}

// Halves the array while at most a quarter of it holds timers (empty
// slots dropped first); a refused shrink keeps the larger array.
void maybe_shrink(timer_heap &h) {
  if (h.cap <= kLeastShrink || (h.len - h.dead) * 4 > h.cap) return;
  if (h.dead != 0) rebuild(h);
  size_t cap = h.cap;
  while (cap > kLeastShrink && h.len * 4 <= cap) cap /= 2;
  auto *slots = static_cast<heap_slot *>(std::realloc(h.slots, cap * sizeof(heap_slot)));
  if (slots == nullptr) return;
  h.slots = slots;
  h.cap = cap;
}

}  // namespace

bool heap_insert(thread_rec *t, ctimer *tm, uint64_t deadline_ns, uint64_t seq, uint64_t now_ns) {
  timer_heap &h = deadline_ns - now_ns < kNearNs ? t->heap : t->far;
  if (h.len == h.cap) {
    // Room made by dropping an eighth or more is taken before growing:
    // a burst that stops as many timers as it arms does not double the
    // array (each rebuild then pays for an eighth of the slots).
    if (h.dead != 0 && h.dead * 8 >= h.len) {
      rebuild(h);
    } else if (!grow(h)) {
      if (h.dead == 0) return false;
      rebuild(h);
    }
  }
  sift_up(h, h.len++, heap_slot{deadline_ns, seq, tm});
  return true;
}

void heap_remove(thread_rec *t, ctimer *tm) {
  timer_heap &h = heap_of(t, tm);
  size_t i = position_of(tm);
  tm->heap_index = kNotArmed;
  if (i == 0) {
    pop_top(h);
  } else if (i == h.len - 1) {
    --h.len;
  } else {
    h.slots[i].tm = nullptr;
    if (++h.dead >= kLeastRebuild && h.dead * 2 >= h.len) rebuild(h);
  }
  maybe_shrink(h);
}

namespace {

const heap_slot *top_slot(timer_heap &h) {
  while (h.len != 0 && h.slots[0].tm == nullptr) pop_top(h);
  return h.len != 0 ? &h.slots[0] : nullptr;
}

}  // namespace

ctimer *heap_top(thread_rec *t) {
  const heap_slot *near = top_slot(t->heap);
  const heap_slot *far = top_slot(t->far);
  if (near == nullptr) return far != nullptr ? far->tm : nullptr;
  if (far == nullptr) return near->tm;
  return earlier(*far, *near) ? far->tm : near->tm;
}

void heap_free(thread_rec *t) {
  for (timer_heap *h : {&t->heap, &t->far}) {
    std::free(h->slots);
    *h = timer_heap{nullptr, 0, 0, 0, h->mark};
  }
}

}  // namespace zvrt
