// IPC channels: connecting to the bus, driving the connection from the
// thread's loop, closing.
//
// Which bus: the address in DBUS_SYSTEM_BUS_ADDRESS when set, else the
// system bus (the D-Bus convention; sd_bus_open_system reads it). A channel
// is created only once the bus has accepted the connection (Hello
// answered), within kConnectUsec; otherwise zelipc_create gives none.
//
// The connection is driven without a thread of its own: a uv_poll on
// sd_bus_get_fd for the events sd_bus_get_events asks for, and a uv_timer
// for sd_bus_get_timeout (zero while sd-bus holds read messages not yet
// dispatched). Both run sd_bus_process until it has nothing left (at most
// kBatch messages per wake-up, so other work of the loop gets its turn).
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ipc/channel.h"
#include "zvrt/log.h"
#include "zvrt/loop.h"
#include "zvrt/mem.h"

namespace zvrt::ipc {

namespace {

constexpr uint64_t kConnectUsec = 5 * 1000 * 1000;
constexpr uint64_t kCallUsec = 5 * 1000 * 1000;
constexpr int kBatch = 64;
// How long closing a channel may spend sending the events still waiting.
constexpr uint64_t kCloseFlushUsec = 1000 * 1000;

// Process-wide: a failed create has been logged and no create succeeded
// since, so the next failures stay quiet.
std::atomic<bool> g_failure_logged{false};

struct thread_channels {
  zelipc *head;
};

void destroy_now(zelipc *ipc);
void release(zelipc *ipc);

// The thread's block once it has made a channel, until the thread ends:
// read where the thread must not get a block only to look into it.
thread_local thread_channels *t_made = nullptr;

// The runtime has already taken the block out of the thread's slot: the
// channels are taken off this block, not looked up again.
void thread_end(void *block) {
  auto *t = static_cast<thread_channels *>(block);
  t_made = nullptr;
  while (zelipc *ipc = t->head) {
    t->head = ipc->next;
    release(ipc);
  }
}

cthreadmem_key *key() {
  static cthreadmem_key *k = [] {
    cthreadmem_key *made = nullptr;
    cthreadmem_create_key(&made, sizeof(thread_channels), nullptr, thread_end);
    return made;
  }();
  return k;
}

thread_channels *channels() {
  return static_cast<thread_channels *>(cthreadmem_get_specific(key()));
}

const char *bus_address() {
  const char *a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return a != nullptr && a[0] != 0 ? a : "the system bus";
}

void log_failure(const char *name, int err) {
  if (g_failure_logged.exchange(true)) return;
  errmsg("zelipc_create(%s): no bus at %s: %s", name, bus_address(), std::strerror(err));
}

// Connects and waits until the bus has answered Hello; 0 or -errno.
int connect_bus(const char *name, sd_bus **out) {
  sd_bus *bus = nullptr;
  int r = sd_bus_open_system_with_description(&bus, name);
  if (r < 0) return r;
  sd_bus_set_method_call_timeout(bus, kCallUsec);
  uint64_t deadline = now_usec() + kConnectUsec;
  while ((r = sd_bus_is_ready(bus)) == 0) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    uint64_t now = now_usec();
    if (now >= deadline) {
      r = -ETIMEDOUT;
      break;
    }
    r = sd_bus_wait(bus, deadline - now);
    if (r < 0) break;
  }
  if (r < 0) {
    sd_bus_close_unref(bus);
    return r;
  }
  *out = bus;
  return 0;
}

// The process exits (exit() or a return from main, which end no thread
// and destroy no channel): what the thread's channels still hold for the
// bus is sent within kCloseFlushUsec, as it would be at their close.
void flush_at_exit() {
  thread_channels *t = channels();
  uint64_t deadline = now_usec() + kCloseFlushUsec;
  for (zelipc *ipc = t != nullptr ? t->head : nullptr; ipc != nullptr; ipc = ipc->next) {
    if (ipc->lost || ipc->doomed || ipc->busy > 0) continue;
    ipc->closing = true;
    uint64_t now = now_usec();
    drain_outbox(ipc, deadline > now ? deadline - now : 0);
  }
}

void connection_lost(zelipc *ipc, int err) {
  if (ipc->lost) return;
  ipc->lost = true;
  errmsg("zelipc: %s: bus connection lost: %s", ipc->name, std::strerror(err));
  uv_poll_stop(ipc->poll);
  uv_timer_stop(ipc->timer);
}

void dispatch(zelipc *ipc) {
  if (ipc->lost) return;
  ipc->busy++;
  for (int n = 0; n < kBatch; n++) {
    int r = sd_bus_process(ipc->bus, nullptr);
    if (ipc->doomed) break;
    if (r == -EBUSY) break;  // a handler runs a loop of its own: the outer dispatch goes on later
    if (r < 0) {
      connection_lost(ipc, -r);
      break;
    }
    if (r == 0) break;
  }
  ipc->busy--;
  if (ipc->busy == 0 && ipc->doomed) {
    destroy_now(ipc);
    return;
  }
  // The connection may have written what it held: the outbox sends on
  // (unless the loop's turns hold what waits: the next one decides).
  if (ipc->out.head != nullptr && ipc->busy == 0 && !ipc->out.holding) flush(ipc);
  rearm(ipc);
}

void on_poll(uv_poll_t *p, int status, int) {
  auto *ipc = static_cast<zelipc *>(p->data);
  if (status < 0) {
    connection_lost(ipc, -status);
    return;
  }
  dispatch(ipc);
}

void on_timer(uv_timer_t *t) {
  dispatch(static_cast<zelipc *>(t->data));
}

void free_handle(uv_handle_t *h) {
  zv_free(h);
}

void unlink_channel(zelipc *ipc) {
  for (zelipc **p = &channels()->head; *p != nullptr; p = &(*p)->next) {
    if (*p == ipc) {
      *p = ipc->next;
      return;
    }
  }
}

void drop_subscriptions(zelipc *ipc) {
  while (subscription *s = ipc->subs) {
    ipc->subs = s->next;
    sd_bus_slot_unref(s->slot);
    zv_free(s->event);
    zv_free(s);
  }
}

// Ends a channel already off the thread's list.
void release(zelipc *ipc) {
  drop_subscriptions(ipc);
  if (ipc->busy > 0) {
    // Destroyed from one of its own handlers: sd-bus is still dispatching
    // on the connection. No further handler runs; the dispatch frees it.
    ipc->doomed = true;
    return;
  }
  destroy_now(ipc);
}

// Sends what waits in the outbox and in sd-bus within kCloseFlushUsec (a
// bus that takes nothing must not hold the caller), then closes.
void destroy_now(zelipc *ipc) {
  close_outbox(ipc, kCloseFlushUsec);
  uv_close(reinterpret_cast<uv_handle_t *>(ipc->poll), free_handle);
  uv_close(reinterpret_cast<uv_handle_t *>(ipc->timer), free_handle);
  uv_close(reinterpret_cast<uv_handle_t *>(ipc->prepare), free_handle);
  sd_bus_close_unref(ipc->bus);
  std::free(ipc->path);
  zv_free(ipc->name);
  zv_free(ipc);
}

}  // namespace

bool usable(zelipc *ipc, const char *caller) {
  if (ipc == nullptr) return false;  // no channel: the call fails without effect
  if (!pthread_equal(ipc->owner, pthread_self())) {
    bugmsg("%s: %s: channel of another thread", caller, ipc->name);
    return false;
  }
  if (ipc->doomed) {
    bugmsg("%s: %s: channel already destroyed", caller, ipc->name);
    return false;
  }
  return !ipc->lost;
}

bool event_name_ok(const char *event) {
  if (event == nullptr || event[0] == 0 || std::strlen(event) > kMaxEventName) return false;
  for (const auto *p = reinterpret_cast<const unsigned char *>(event); *p != 0; p++)
    if (*p < 0x20 || *p == 0x7f || *p == '\'' || *p == '\\') return false;
  return true;
}

void rearm(zelipc *ipc) {
  if (ipc->lost || ipc->doomed) return;
  int e = sd_bus_get_events(ipc->bus);
  if (e < 0) {
    connection_lost(ipc, -e);
    return;
  }
  int want = ((e & POLLIN) ? UV_READABLE : 0) | ((e & POLLOUT) ? UV_WRITABLE : 0);
  if (want != ipc->poll_events) {
    int rc = uv_poll_start(ipc->poll, want, on_poll);
    if (rc != 0) {
      connection_lost(ipc, -rc);
      return;
    }
    ipc->poll_events = want;
  }
  uint64_t due = UINT64_MAX;
  if (sd_bus_get_timeout(ipc->bus, &due) > 0 && due != UINT64_MAX) {
    uint64_t now = now_usec();
    uint64_t ms = due <= now ? 0 : (due - now + 999) / 1000;
    uv_timer_start(ipc->timer, on_timer, ms, 0);
  } else {
    uv_timer_stop(ipc->timer);
  }
}

}  // namespace zvrt::ipc

using namespace zvrt::ipc;

extern "C" {

ZVRT_API zelipc *zelipc_create(const char *name) {
  if (name == nullptr || name[0] == 0) {
    bugmsg("zelipc_create: no channel name");
    return nullptr;
  }
  sd_bus *bus = nullptr;
  int r = connect_bus(name, &bus);
  if (r < 0) {
    log_failure(name, -r);
    return nullptr;
  }
  auto *ipc = static_cast<zelipc *>(zv_calloc(1, sizeof(zelipc)));
  auto *poll = static_cast<uv_poll_t *>(zv_calloc(1, sizeof(uv_poll_t)));
  auto *timer = static_cast<uv_timer_t *>(zv_calloc(1, sizeof(uv_timer_t)));
  auto *prepare = static_cast<uv_prepare_t *>(zv_calloc(1, sizeof(uv_prepare_t)));
  char *dup = zv_strdup(name);
  char *path = nullptr;
  if (ipc == nullptr || poll == nullptr || timer == nullptr || prepare == nullptr || dup == nullptr ||
      sd_bus_path_encode(kPathPrefix, name, &path) < 0) {
    zv_free(ipc);
    zv_free(poll);
    zv_free(timer);
    zv_free(prepare);
    zv_free(dup);
    sd_bus_close_unref(bus);
    return nullptr;
  }
  auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
  int rc = loop != nullptr ? uv_poll_init(loop, poll, sd_bus_get_fd(bus)) : UV_EMFILE;
  if (rc != 0) {
    errmsg("zelipc_create(%s): uv_poll_init: %s", name, uv_strerror(rc));
    zv_free(ipc);
    zv_free(poll);
    zv_free(timer);
    zv_free(prepare);
    zv_free(dup);
    std::free(path);
    sd_bus_close_unref(bus);
    return nullptr;
  }
  uv_timer_init(loop, timer);
  uv_prepare_init(loop, prepare);
  poll->data = ipc;
  timer->data = ipc;
  prepare->data = ipc;
  ipc->prepare = prepare;
  ipc->owner = pthread_self();
  ipc->bus = bus;
  ipc->poll = poll;
  ipc->timer = timer;
  ipc->name = dup;
  ipc->path = path;
  thread_channels *t = channels();
  ipc->next = t->head;
  t->head = ipc;
  t_made = t;
  g_failure_logged.store(false);
  static const bool exit_flush = std::atexit(flush_at_exit) == 0;
  (void)exit_flush;
  rearm(ipc);
  return ipc;
}

ZVRT_API void zelipc_event_settle(uintptr_t key) {
  if (key == 0 || t_made == nullptr) return;
  for (zelipc *ipc = t_made->head; ipc != nullptr; ipc = ipc->next)
    if (!ipc->lost && !ipc->doomed) settle(ipc, key);
}

ZVRT_API void zelipc_destroy(zelipc *ipc) {
  if (ipc == nullptr) return;
  if (!pthread_equal(ipc->owner, pthread_self())) {
    bugmsg("zelipc_destroy: %s: channel of another thread", ipc->name);
    return;
  }
  if (ipc->doomed) return;
  unlink_channel(ipc);
  release(ipc);
}

}  // extern "C"
