// A channel's outbox: events posted without waiting on the bus.
//
// Posting copies the payload into an entry at the tail. After the loop
// turn's work (the channel's uv_prepare) the waiting entries go to sd-bus,
// runs of one event name as one batch message (channel.h), but only while sd-bus has
// fewer than kMaxQueuedWrites messages of the connection not yet written:
// a bus daemon or listener that reads more slowly than we write makes the
// entries wait here, where a newer event of the same key replaces the
// waiting one in its place (so at most one waits per key, besides those
// posted to be kept), instead of growing sd-bus's own write queue, which
// it drains one message at a time with a copy of the rest. The connection
// becoming writable again (the channel's poll) sends on.
//
// Entries wait for a later turn, so that a burst sends a few large
// messages instead of one per turn (each message wakes the bus daemon and
// every listener): for kSpacingMs of the thread's clock after the last
// batch left (a timer sends them then), and after that while the loop has
// more work at once (input waiting on one of its descriptors, a timer
// due, an idle handle), at most kHoldMs from the first turn that held
// them. The first turn past the spacing that finds the loop with nothing
// more to do sends them. A full batch (kBatchEvents) waits only
// kBacklogSpacingMs, and only while the loop has more work: a backlog of
// many batches (a burst posted while the loop did not run) leaves one
// batch per kBacklogSpacingMs while the loop reads answers, and the
// rest in the moments the loop would otherwise wait, so that making and
// writing the backlog neither keeps the loop from its input for long nor
// lags behind the burst.
//
// An entry posted with a maker (zelipc_event_post_made) holds no payload:
// it is made into the batch when it leaves, or into an entry of its own
// when the key's data is about to go (settle).
//
// Keys are looked up in an open-addressed table (linear probing,
// backward-shift deletion) that holds the latest waiting entry of each key.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "ipc/channel.h"
#include "ipc/frames.h"
#include "zvrt/log.h"
#include "zvrt/loop.h"
#include "zvrt/mem.h"

namespace zvrt::ipc {

namespace {

// Messages of the connection that sd-bus may hold unwritten before the
// outbox stops handing it more.
constexpr uint64_t kMaxQueuedWrites = 2;
// One batch message: at most this many payload bytes and events (a held
// batch of status records, about 500 bytes each, fits one message).
constexpr size_t kBatchBytes = 512 * 1024;
constexpr size_t kBatchEvents = 1024;
// The batch buffer's first size.
constexpr size_t kPackCap = kBatchBytes + 2 * ZELIPC_MAKE_ROOM;
// Flag of an entry whose payload, once it was to be made, was none.
constexpr unsigned kNothing = 1u << 8;
// Entries of this payload capacity are kept for reuse, at most kSpares.
constexpr size_t kStdCap = 448;
constexpr size_t kSpares = 256;
// Entries of events to be made (no payload) kept for reuse: as many as a
// held batch holds, so that a burst allocates none once it is running.
constexpr size_t kMadeSpares = kBatchEvents;
// Entries ahead whose index slots are fetched while a sent run is dropped.
constexpr int kDropAhead = 8;
// How long a busy loop's turns may hold waiting entries.
constexpr uint64_t kHoldMs = 20;
// After a batch has left, the next one waits this long even when the
// loop has nothing more to do; a full batch waits kBacklogSpacingMs, and
// only while the loop is busy.
constexpr uint64_t kSpacingMs = 5;
constexpr uint64_t kBacklogSpacingMs = 2;
// A busy loop's backlog beyond this many entries leaves one batch per turn.
constexpr size_t kBacklogEvents = 256 * kBatchEvents;
// Slots of the key index kept once nothing waits: enough for a held
// batch. A turn that posted for every item of a large burst (a restart,
// the deletion of all) leaves a far larger table, whose lookups would
// then miss the cache on every post.
constexpr size_t kIndexKeep = 2 * kBatchEvents;

size_t hash_key(uintptr_t key) {
  uint64_t x = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(x ^ (x >> 29));
}

outbox::slot *lookup(outbox &o, uintptr_t key) {
  if (o.mask == 0) return nullptr;
  for (size_t i = hash_key(key) & o.mask;; i = (i + 1) & o.mask) {
    if (o.slots[i].p == nullptr) return nullptr;
    if (o.slots[i].key == key) return &o.slots[i];
  }
}

bool grow(outbox &o) {
  size_t n = o.mask == 0 ? 64 : (o.mask + 1) * 2;
  auto *slots = static_cast<outbox::slot *>(zv_calloc(n, sizeof(outbox::slot)));
  if (slots == nullptr) return false;
  for (size_t i = 0; o.mask != 0 && i <= o.mask; i++) {
    if (o.slots[i].p == nullptr) continue;
    size_t j = hash_key(o.slots[i].key) & (n - 1);
    while (slots[j].p != nullptr) j = (j + 1) & (n - 1);
    slots[j] = o.slots[i];
  }
  zv_free(o.slots);
  o.slots = slots;
  o.mask = n - 1;
  return true;
}

// Nothing waits: a table grown far past what a held batch needs is made
// small again (kept as it is when no memory is left for the small one).
void shrink_index(outbox &o) {
  if (o.keyed != 0 || o.mask + 1 <= kIndexKeep) return;
  auto *slots = static_cast<outbox::slot *>(zv_calloc(kIndexKeep, sizeof(outbox::slot)));
  if (slots == nullptr) return;
  zv_free(o.slots);
  o.slots = slots;
  o.mask = kIndexKeep - 1;
}

bool index_put(outbox &o, uintptr_t key, posted *p) {
  if ((o.keyed + 1) * 4 > (o.mask + 1) * 3 && !grow(o)) return false;
  size_t i = hash_key(key) & o.mask;
  while (o.slots[i].p != nullptr && o.slots[i].key != key) i = (i + 1) & o.mask;
  if (o.slots[i].p == nullptr) o.keyed++;
  o.slots[i] = {key, p};
  return true;
}

// Removes the key when its latest entry is p.
void index_drop(outbox &o, uintptr_t key, const posted *p) {
  outbox::slot *s = lookup(o, key);
  if (s == nullptr || s->p != p) return;
  size_t i = static_cast<size_t>(s - o.slots);
  o.slots[i].p = nullptr;
  o.keyed--;
  for (size_t j = (i + 1) & o.mask; o.slots[j].p != nullptr; j = (j + 1) & o.mask) {
    size_t home = hash_key(o.slots[j].key) & o.mask;
    // Moves j back into the hole at i when i lies between home and j.
    if (((j - home) & o.mask) >= ((j - i) & o.mask)) {
      o.slots[i] = o.slots[j];
      o.slots[j].p = nullptr;
      i = j;
    }
  }
}

}  // namespace

const char *interned_name(const outbox &o, const char *event) {
  for (size_t i = 0; i < o.nnames; i++)
    if (std::strcmp(o.names[i], event) == 0) return o.names[i];
  return nullptr;
}

namespace {

const char *intern(outbox &o, const char *event) {
  if (const char *known = interned_name(o, event)) return known;
  auto *grown = static_cast<char **>(slab_drealloc(o.names, (o.nnames + 1) * sizeof(char *), __FILE__, __LINE__));
  if (grown == nullptr) return nullptr;
  o.names = grown;
  char *dup = zv_strdup(event);
  if (dup == nullptr) return nullptr;
  o.names[o.nnames++] = dup;
  return dup;
}

// An entry without payload room, for an event to be made.
posted *new_made_entry(outbox &o) {
  if (posted *p = o.made_spare) {
    o.made_spare = p->next;
    o.nmade_spare--;
    return p;
  }
  auto *p = static_cast<posted *>(zv_malloc(sizeof(posted)));
  if (p != nullptr) p->cap = 0;
  return p;
}

posted *new_entry(outbox &o, size_t len) {
  if (len <= kStdCap && o.spare != nullptr) {
    posted *p = o.spare;
    o.spare = p->next;
    o.nspare--;
    return p;
  }
  size_t cap = len <= kStdCap ? kStdCap : len;
  auto *p = static_cast<posted *>(zv_malloc(sizeof(posted) + cap));
  if (p != nullptr) p->cap = cap;
  return p;
}

void release_entry(outbox &o, posted *p) {
  if (p->cap == kStdCap && o.nspare < kSpares) {
    p->next = o.spare;
    o.spare = p;
    o.nspare++;
    return;
  }
  if (p->cap == 0 && o.nmade_spare < kMadeSpares) {
    p->next = o.made_spare;
    o.made_spare = p;
    o.nmade_spare++;
    return;
  }
  zv_free(p);
}

void unlink_entry(outbox &o, posted *p) {
  (p->prev ? p->prev->next : o.head) = p->next;
  (p->next ? p->next->prev : o.tail) = p->prev;
  o.waiting--;
}

void append(outbox &o, posted *p) {
  p->next = nullptr;
  p->prev = o.tail;
  (o.tail ? o.tail->next : o.head) = p;
  o.tail = p;
  o.waiting++;
}

void start_prepare(zelipc *ipc) {
  if (ipc->prepare_on) return;
  if (uv_prepare_start(ipc->prepare, on_prepare) == 0) ipc->prepare_on = true;
}

void stop_prepare(zelipc *ipc) {
  if (!ipc->prepare_on) return;
  uv_prepare_stop(ipc->prepare);
  ipc->prepare_on = false;
}

// One line per stretch in which the bus held events back, once the
// outbox has caught up again (or at close).
void log_held_back(zelipc *ipc) {
  outbox &o = ipc->out;
  if (o.stats.held_back == o.held_back_logged) return;
  errmsg(
      "zelipc: %s: the bus took events more slowly than they came: %lu waiting events were replaced by newer "
      "ones of the same key (%lu in all); the latest of each was sent",
      ipc->name, o.stats.held_back - o.held_back_logged, o.stats.held_back);
  o.held_back_logged = o.stats.held_back;
}

uint64_t queued_writes(zelipc *ipc) {
  uint64_t n = 0;
  if (sd_bus_get_n_queued_write(ipc->bus, &n) < 0) return kMaxQueuedWrites;
  return n;
}

// Room for `more` bytes behind the first `used` of the batch buffer.
bool pack_room(outbox &o, size_t used, size_t more) {
  if (used + more <= o.pack_cap) return true;
  size_t cap = o.pack_cap != 0 ? o.pack_cap : kPackCap;
  while (cap < used + more) cap *= 2;
  auto *grown = static_cast<unsigned char *>(slab_drealloc(o.pack, cap, __FILE__, __LINE__));
  if (grown == nullptr) return false;
  o.pack = grown;
  o.pack_cap = cap;
  return true;
}

// Lays the run of entries of the head's event name into the batch buffer,
// each payload behind its length (one still to be made is made there, and
// marked kNothing when it gives none); the entry behind the last one taken.
posted *pack_run(outbox &o, size_t *bytes, size_t *count) {
  posted *first = o.head, *end = first;
  size_t used = 0, n = 0;
  for (; end != nullptr && end->event == first->event; end = end->next) {
    if (n != 0 && (used >= kBatchBytes || n == kBatchEvents)) break;
    size_t len = end->len;
    if (end->make == nullptr && n != 0 && used + kFrameHeader + len > kBatchBytes) break;
    if (!pack_room(o, used, kFrameHeader + (end->make != nullptr ? ZELIPC_MAKE_ROOM : len))) break;
    unsigned char *at = o.pack + used;
    if (end->make != nullptr) {
      int made = end->make(end->key, at + kFrameHeader, o.pack_cap - used - kFrameHeader);
      n++;
      if (made < 0) {
        end->flags |= kNothing;
        continue;
      }
      len = static_cast<size_t>(made);
    } else {
      if (len != 0) std::memcpy(at + kFrameHeader, end->data(), len);
      n++;
    }
    put_frame_header(at, len);
    used += kFrameHeader + len;
  }
  *bytes = used;
  *count = n;
  return end;
}

// Hands one batch from the head to sd-bus; false when it could not. The
// batch is one byte array built in the channel's batch buffer (appending
// each payload as an array of its own makes sd-bus grow the message at
// every one); when that buffer cannot grow, the head goes alone as a plain
// event.
bool send_batch(zelipc *ipc) {
  outbox &o = ipc->out;
  posted *first = o.head;
  size_t bytes = 0, count = 0;
  posted *end = pack_run(o, &bytes, &count);
  int r = 0;
  if (count != 0 && bytes != 0) {
    r = send_message(ipc, kMemberPacked, first->event, o.pack, bytes);
  } else if (count == 0) {
    end = first->next;
    count = 1;
    if (first->make != nullptr) {
      unsigned char buf[ZELIPC_MAKE_ROOM];
      int made = first->make(first->key, buf, sizeof buf);
      if (made >= 0)
        r = send_message(ipc, kMember, first->event, buf, static_cast<size_t>(made));
      else
        first->flags |= kNothing;
    } else {
      r = send_message(ipc, kMember, first->event, first->data(), first->len);
    }
  }
  if (o.pack_cap > 2 * kPackCap) {
    // A batch of a large payload: its buffer is not kept.
    zv_free(o.pack);
    o.pack = nullptr;
    o.pack_cap = 0;
  }
  if (r < 0) {
    errmsg("zelipc: %s: %s: %zu events not sent: %s", ipc->name, first->event, count, std::strerror(-r));
    if (r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE) return false;
  }
  // The index slots of the entries a few places ahead are fetched while
  // these are dropped: a large index misses the cache at every key.
  posted *ahead = o.head;
  for (int i = 0; i < kDropAhead && ahead != end; i++) ahead = ahead->next;
  while (o.head != end) {
    if (ahead != end) {
      if (ahead->key != 0 && o.mask != 0) __builtin_prefetch(&o.slots[hash_key(ahead->key) & o.mask]);
      ahead = ahead->next;
    }
    posted *p = o.head;
    unlink_entry(o, p);
    if (p->key != 0) index_drop(o, p->key, p);
    if (r >= 0 && !(p->flags & kNothing))
      o.stats.sent++;
    else
      o.stats.unsent++;
    release_entry(o, p);
  }
  return true;
}

void free_all(outbox &o) {
  while (posted *p = o.head) {
    unlink_entry(o, p);
    zv_free(p);
  }
  while (posted *p = o.spare) {
    o.spare = p->next;
    zv_free(p);
  }
  o.nspare = 0;
  while (posted *p = o.made_spare) {
    o.made_spare = p->next;
    zv_free(p);
  }
  o.nmade_spare = 0;
  zv_free(o.slots);
  o.slots = nullptr;
  zv_free(o.pack);
  o.pack = nullptr;
  o.pack_cap = 0;
  o.mask = 0;
  o.keyed = 0;
  for (size_t i = 0; i < o.nnames; i++) zv_free(o.names[i]);
  zv_free(o.names);
  o.names = nullptr;
  o.nnames = 0;
}

// A post that finds no memory: counted as not sent, logged once per
// stretch of failures.
int refuse_post(zelipc *ipc, const char *event) {
  outbox &o = ipc->out;
  o.stats.unsent++;
  if (!o.alloc_failed_logged)
    errmsg("zelipc_event_post: %s: %s: no memory to queue the event", ipc->name, event != nullptr ? event : "?");
  o.alloc_failed_logged = true;
  return -1;
}

// An entry that waits is replaced by a newer post of its key; held back
// when it already waited a loop turn.
void count_superseded(outbox &o, const posted *old) {
  o.stats.superseded++;
  if (old->turn != o.turn) o.stats.held_back++;
}

}  // namespace

int send_message(zelipc *ipc, const char *member, const char *event, const void *bytes, size_t len) {
  sd_bus_message *m = nullptr;
  int r = sd_bus_message_new_signal(ipc->bus, &m, ipc->path, kInterface, member);
  if (r >= 0) r = sd_bus_message_append(m, "s", event);
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', len != 0 ? bytes : "", len);
  if (r >= 0) r = sd_bus_send(ipc->bus, m, nullptr);
  sd_bus_message_unref(m);
  return r;
}

uint64_t now_usec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int post(zelipc *ipc, const char *event, uintptr_t key, unsigned flags, const void *payload, size_t len) {
  outbox &o = ipc->out;
  o.stats.posted++;
  const char *name = intern(o, event);
  outbox::slot *s = key != 0 && name != nullptr ? lookup(o, key) : nullptr;
  posted *old = s != nullptr && !(s->p->flags & ZELIPC_POST_KEEP) && s->p->event == name ? s->p : nullptr;
  if (old != nullptr && old->make == nullptr && !(flags & ZELIPC_POST_KEEP) && old->len == len &&
      (len == 0 || std::memcmp(old->data(), payload, len) == 0)) {
    o.stats.repeated++;
    return 0;
  }
  if (old != nullptr && len <= old->cap) {
    // Replaces the waiting event in its place.
    std::memcpy(old->data(), payload, len);
    old->len = len;
    old->flags = flags;
    old->make = nullptr;
    count_superseded(o, old);
    old->turn = o.turn;
    return 0;
  }
  posted *p = name != nullptr ? new_entry(o, len) : nullptr;
  if (p == nullptr || (key != 0 && old == nullptr && !index_put(o, key, p))) {
    if (p != nullptr) release_entry(o, p);
    return refuse_post(ipc, event);
  }
  o.alloc_failed_logged = false;
  p->key = key;
  p->event = name;
  p->flags = flags;
  p->turn = o.turn;
  p->len = len;
  p->make = nullptr;
  if (len != 0) std::memcpy(p->data(), payload, len);
  if (old != nullptr) {
    // A larger payload: the new entry takes the old one's place.
    p->prev = old->prev;
    p->next = old->next;
    (p->prev ? p->prev->next : o.head) = p;
    (p->next ? p->next->prev : o.tail) = p;
    s->p = p;
    count_superseded(o, old);
    release_entry(o, old);
  } else {
    append(o, p);
  }
  start_prepare(ipc);
  return 0;
}

int post_made(zelipc *ipc, const char *event, uintptr_t key, zelipc_make_fn make) {
  outbox &o = ipc->out;
  o.stats.posted++;
  const char *name = intern(o, event);
  outbox::slot *s = name != nullptr ? lookup(o, key) : nullptr;
  posted *old = s != nullptr && !(s->p->flags & ZELIPC_POST_KEEP) && s->p->event == name ? s->p : nullptr;
  if (old != nullptr) {
    // Made when it leaves, from what the key holds then, in its place.
    old->make = make;
    old->len = 0;
    old->flags = 0;
    count_superseded(o, old);
    old->turn = o.turn;
    return 0;
  }
  posted *p = name != nullptr ? new_made_entry(o) : nullptr;
  if (p == nullptr || !index_put(o, key, p)) {
    if (p != nullptr) release_entry(o, p);
    return refuse_post(ipc, event);
  }
  o.alloc_failed_logged = false;
  p->key = key;
  p->event = name;
  p->flags = 0;
  p->turn = o.turn;
  p->len = 0;
  p->make = make;
  append(o, p);
  start_prepare(ipc);
  return 0;
}

void settle(zelipc *ipc, uintptr_t key) {
  outbox &o = ipc->out;
  outbox::slot *s = lookup(o, key);
  if (s == nullptr || s->p->make == nullptr) return;
  posted *old = s->p;
  unsigned char buf[ZELIPC_MAKE_ROOM];
  int n = old->make(key, buf, sizeof buf);
  posted *p = n >= 0 ? new_entry(o, static_cast<size_t>(n)) : nullptr;
  if (p == nullptr) {
    if (n >= 0) errmsg("zelipc: %s: %s: no memory to keep an event whose data goes", ipc->name, old->event);
    unlink_entry(o, old);
    index_drop(o, key, old);
    o.stats.unsent++;
    release_entry(o, old);
    return;
  }
  p->key = key;
  p->event = old->event;
  p->flags = old->flags;
  p->turn = old->turn;
  p->len = static_cast<size_t>(n);
  p->make = nullptr;
  if (n != 0) std::memcpy(p->data(), buf, p->len);
  p->prev = old->prev;
  p->next = old->next;
  (p->prev ? p->prev->next : o.head) = p;
  (p->next ? p->next->prev : o.tail) = p;
  s->p = p;
  release_entry(o, old);
}

namespace {

// The loop will not wait in its next poll, or not for long: input is
// ready on one of its descriptors, or a timer is due within a millisecond
// (a socket that gathers its input for a moment), or an idle handle or a
// pending callback is due. A stopped loop returns to its caller instead,
// which may not run it again soon: not busy.
bool loop_busy(uv_loop_t *loop) {
  if (loop->stop_flag != 0) return false;
  const int timeout = uv_backend_timeout(loop);
  if (timeout == 0 || timeout == 1) return true;
  pollfd p = {uv_backend_fd(loop), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

void flush(zelipc *ipc) {
  outbox &o = ipc->out;
  o.holding = false;
  if (o.spacing != nullptr) ctimer_unsetup_internal(&o.spacing, 2);
  o.turn++;
  if (ipc->lost || ipc->doomed) {
    stop_prepare(ipc);
    return;
  }
  bool sent = false, later = false;
  while (o.head != nullptr && queued_writes(ipc) < kMaxQueuedWrites) {
    // A backlog of many batches (a burst posted while the loop did not
    // run) leaves one batch at a time while the loop has more work, so
    // that making and writing it does not keep the turn from its input.
    if (sent && loop_busy(ipc->prepare->loop)) {
      later = true;
      break;
    }
    if (!send_batch(ipc)) break;
    sent = true;
  }
  if (sent) o.sent_ms = zvrt_clock_now_ms();
  // What still waits goes in the next turn, or when the connection
  // becomes writable (the poll).
  if (later)
    start_prepare(ipc);
  else
    stop_prepare(ipc);
  if (o.head == nullptr) {
    log_held_back(ipc);
    shrink_index(o);
  }
  if (sent) rearm(ipc);
}

namespace {

bool hold(zelipc *ipc);

// The spacing is over: what the turn's prepare would do, now.
void on_spacing_over(ctimer *, void *arg) {
  auto *ipc = static_cast<zelipc *>(arg);
  if (ipc->out.head != nullptr && !hold(ipc)) flush(ipc);
}

// Arms the timer that ends the spacing, should the loop wait in its poll
// before then; false when it cannot be armed.
bool arm_spacing(zelipc *ipc, uint64_t ms) {
  outbox &o = ipc->out;
  return ctimer_is_running(&o.spacing) ||
         ctimer_setup_internal(nullptr, &o.spacing, 2, 2, static_cast<unsigned long>(ms), 1000, on_spacing_over, ipc, 0,
                               0) == 0;
}

// The turn holds the waiting entries for a later one, by the rules of the
// opening comment: a full batch for kBacklogSpacingMs after the last one
// while the loop is busy; fewer for kSpacingMs, busy loop or not (a timer
// sends them then, should the loop wait), and after that while the loop
// is busy, up to kHoldMs from the first turn that held them.
bool hold(zelipc *ipc) {
  outbox &o = ipc->out;
  if (ipc->lost || ipc->doomed) return false;
  uint64_t now = zvrt_clock_now_ms();
  const uint64_t since = now - o.sent_ms;
  if (o.waiting >= kBatchEvents) {
    if (o.sent_ms == 0 || since >= kBacklogSpacingMs || o.waiting >= kBacklogEvents || !loop_busy(ipc->prepare->loop) ||
        !arm_spacing(ipc, kBacklogSpacingMs - since))
      return false;
  } else {
    if (o.holding && now - o.hold_since >= kHoldMs) return false;
    if (o.sent_ms != 0 && since < kSpacingMs) {
      // They wait, busy loop or not: no need to ask.
      if (!arm_spacing(ipc, kSpacingMs - since)) return false;
    } else if (!loop_busy(ipc->prepare->loop)) {
      return false;
    }
  }
  if (!o.holding) {
    o.holding = true;
    o.hold_since = now;
  }
  return true;
}

}  // namespace

void on_prepare(uv_prepare_t *p) {
  auto *ipc = static_cast<zelipc *>(p->data);
  if (hold(ipc)) return;
  flush(ipc);
}

void drain_outbox(zelipc *ipc, uint64_t usec) {
  outbox &o = ipc->out;
  stop_prepare(ipc);
  uint64_t deadline = now_usec() + usec;
  while (!ipc->lost && (o.head != nullptr || queued_writes(ipc) != 0)) {
    while (o.head != nullptr && queued_writes(ipc) < kMaxQueuedWrites)
      if (!send_batch(ipc)) break;
    int r = sd_bus_process(ipc->bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    uint64_t now = now_usec();
    if (now >= deadline) break;
    if (sd_bus_wait(ipc->bus, deadline - now) < 0) break;
  }
}

void close_outbox(zelipc *ipc, uint64_t usec) {
  outbox &o = ipc->out;
  drain_outbox(ipc, usec);
  log_held_back(ipc);
  if (o.spacing != nullptr) ctimer_free_internal(&o.spacing, 2);
  if (o.waiting != 0) {
    o.stats.unsent += o.waiting;
    errmsg("zelipc: %s: %zu events not sent at close: the bus did not take them in time", ipc->name, o.waiting);
  }
  free_all(o);
}

}  // namespace zvrt::ipc

using namespace zvrt::ipc;

namespace {

// A name the outbox keeps was checked when it was first posted: a burst of
// posts under one name checks it once.
bool name_ok(zelipc *ipc, const char *event) {
  return event != nullptr && (interned_name(ipc->out, event) != nullptr || event_name_ok(event));
}

}  // namespace

extern "C" {

ZVRT_API int zelipc_event_post(zelipc *ipc, const char *event, uintptr_t key, unsigned flags, const void *payload,
                               size_t len) {
  if (!usable(ipc, "zelipc_event_post")) return -1;
  if (!name_ok(ipc, event) || (payload == nullptr && len != 0) || len > kMaxPayload) {
    bugmsg("zelipc_event_post: %s: bad event name or payload", ipc->name);
    return -1;
  }
  return post(ipc, event, key, flags, payload, len);
}

ZVRT_API int zelipc_event_post_made(zelipc *ipc, const char *event, uintptr_t key, zelipc_make_fn make) {
  if (!usable(ipc, "zelipc_event_post_made")) return -1;
  if (!name_ok(ipc, event) || key == 0 || make == nullptr) {
    bugmsg("zelipc_event_post_made: %s: bad event name, key or maker", ipc->name);
    return -1;
  }
  return post_made(ipc, event, key, make);
}

ZVRT_API int zelipc_get_post_stats(zelipc *ipc, zelipc_post_stats *out) {
  if (ipc == nullptr || out == nullptr) return -1;
  *out = ipc->out.stats;
  out->waiting = ipc->out.waiting;
  return 0;
}

}  // extern "C"
