// Socket records: adoption of the fd into the thread's loop, dispatch of
// readiness, closing, and the work deferred from a caller's call to the
// loop.
#include "csock/sock.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mem/alloc.h"
#include "zvrt/log.h"

namespace zvrt {

namespace {

void free_handle(uv_handle_t *handle) {
  std::free(handle);
}

void destroy(csock *sk) {
  while (userdata_entry *u = sk->userdata) {
    sk->userdata = u->next;
    release(u, "csock", 0);
  }
  while (closecb_entry *c = sk->closecbs) {
    sk->closecbs = c->next;
    release(c, "csock", 0);
  }
  sk->magic = 0;
  release(sk, "csock", 0);
}

void link(thread_rec *t, csock *sk) {
  sk->prev = nullptr;
  sk->next = t->sockets;
  if (t->sockets != nullptr) t->sockets->prev = sk;
  t->sockets = sk;
}

void unlink(thread_rec *t, csock *sk) {
  if (sk->prev != nullptr)
    sk->prev->next = sk->next;
  else if (t->sockets == sk)
    t->sockets = sk->next;
  if (sk->next != nullptr) sk->next->prev = sk->prev;
  sk->prev = sk->next = nullptr;
}

// A listening Unix socket takes its file with it.
void remove_unix_file(csock *sk) {
  struct sockaddr_un un;
  socklen_t len = sizeof un;
  std::memset(&un, 0, sizeof un);
  if (getsockname(sk->fd, reinterpret_cast<struct sockaddr *>(&un), &len) != 0 || un.sun_path[0] == '\0') return;
  struct stat st;
  if (lstat(un.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(un.sun_path);
}

void on_poll_events(csock *sk, int status, int events);

void on_poll(uv_poll_t *handle, int status, int events) {
  auto *sk = static_cast<csock *>(handle->data);
  if (sk == nullptr || sk->closed) return;
  // What the callbacks send in answer leaves together at the end.
  thread_rec *t = sk->owner;
  send_scope_enter(t);
  on_poll_events(sk, status, events);
  send_scope_leave(t);
}

void on_poll_events(csock *sk, int status, int events) {
  sock_enter(sk);
  if (status < 0) {
    // libuv stops watching after POLLERR: take the socket's error, report
    // or act on it, and watch again.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sk->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    bool datagram = sk->kind == sock_kind::dgram_client || sk->kind == sock_kind::dgram_server;
    if (err != 0 && (!datagram || errno_is_fatal(err)))
      sock_close(sk, CSOCK_REASON_ERROR + err, false, true);
    else if (err != 0)
      sock_report_error(sk, err);
    if (!sk->closed) {
      sk->poll_events = 0;
      sock_watch(sk, sk->queue_head != nullptr || sk->out_head != nullptr);
    }
    sock_leave(sk);
    return;
  }
  if ((events & UV_WRITABLE) != 0) {
    if (sk->kind == sock_kind::stream_conn)
      stream_on_writable(sk);
    else
      dgram_on_writable(sk);
  }
  if (!sk->closed && (events & UV_READABLE) != 0) {
    switch (sk->kind) {
      case sock_kind::dgram_client:
      case sock_kind::dgram_server:
        dgram_on_readable(sk);
        break;
      case sock_kind::stream_listener:
        listener_on_readable(sk);
        break;
      case sock_kind::stream_conn:
        stream_on_readable(sk);
        break;
    }
  }
  sock_leave(sk);
}

void on_defer(uv_timer_t *handle) {
  auto *t = static_cast<thread_rec *>(handle->data);
  t->defer_armed = false;
  std::vector<csock *> due;
  for (csock *sk = t->sockets; sk != nullptr; sk = sk->next)
    if (sk->fail_pending || sk->error_pending) due.push_back(sk);
  for (csock *sk : due) sock_enter(sk);
  for (csock *sk : due) {
    if (sk->closed) continue;
    if (sk->fail_pending) {
      sk->fail_pending = false;
      sock_close(sk, CSOCK_REASON_ERROR + sk->fail_errno, false, true);
    } else if (sk->error_pending) {
      sk->error_pending = false;
      sock_report_error(sk, sk->last_error);
    }
  }
  for (csock *sk : due) sock_leave(sk);
}

void arm_defer(thread_rec *t) {
  if (t->defer_armed || !t->loop_ok) return;
  uv_timer_start(&t->defer_timer, on_defer, 0, 0);
  t->defer_armed = true;
}

}  // namespace

csock *sock_checked(const char *fn, csock *sk) {
  if (sk == nullptr) {
    bugmsg("%s: no socket", fn);
    return nullptr;
  }
  if (sk->magic != kSockMagic) {
    bugmsg("%s: not a socket", fn);
    return nullptr;
  }
  if (sk->owner != self()) {
    bugmsg("%s: %s: socket belongs to another thread", fn, sk->name);
    return nullptr;
  }
  return sk;
}

csock *sock_create(sock_kind kind, int fd, int family, size_t bufsize, bool counted) {
  thread_rec *t = self();
  if (!ensure_loop(t)) {
    close(fd);
    errno = t->loop_error;
    return nullptr;
  }
  auto *sk = static_cast<csock *>(alloc(sizeof(csock) + bufsize, "csock", 0, true));
  if (sk == nullptr) {
    close(fd);
    return nullptr;
  }
  auto *poll = static_cast<uv_poll_t *>(std::malloc(sizeof(uv_poll_t)));
  if (poll == nullptr || uv_poll_init_socket(&t->loop, poll, fd) != 0) {
    std::free(poll);
    release(sk, "csock", 0);
    close(fd);
    return nullptr;
  }
  sk->magic = kSockMagic;
  sk->kind = kind;
  sk->fd = fd;
  sk->family = family;
  sk->owner = t;
  sk->poll = poll;
  poll->data = sk;
  sk->bufsize = bufsize;
  sk->buf = reinterpret_cast<uint8_t *>(sk + 1);
  sk->counted = counted;
  link(t, sk);
  if (counted) ++t->socket_count;
  sock_watch(sk, false);
  return sk;
}

void sock_watch(csock *sk, bool writable) {
  if (sk->poll == nullptr) return;
  const bool paused = sk->gather_timer != nullptr && uv_is_active(reinterpret_cast<uv_handle_t *>(sk->gather_timer));
  int events = (paused ? 0 : UV_READABLE) | (writable ? UV_WRITABLE : 0);
  if (events == sk->poll_events) return;
  if (events == 0) {
    if (uv_poll_stop(sk->poll) == 0) sk->poll_events = 0;
    return;
  }
  if (uv_poll_start(sk->poll, events, on_poll) == 0) sk->poll_events = events;
}

namespace {

void on_pause_over(uv_timer_t *handle) {
  auto *sk = static_cast<csock *>(handle->data);
  if (sk == nullptr || sk->closed) return;
  sock_watch(sk, sk->queue_head != nullptr);  // the timer is inactive now
  // What came meanwhile is read now, its answers sent together.
  thread_rec *t = sk->owner;
  send_scope_enter(t);
  sock_enter(sk);
  dgram_on_readable(sk);
  sock_leave(sk);
  send_scope_leave(t);
}

}  // namespace

void sock_pause_reading(csock *sk, unsigned ms) {
  if (sk->poll == nullptr || sk->closed) return;
  if (sk->gather_timer == nullptr) {
    // Without a timer the socket is read on as before.
    auto *timer = static_cast<uv_timer_t *>(std::malloc(sizeof(uv_timer_t)));
    if (timer == nullptr || uv_timer_init(&sk->owner->loop, timer) != 0) {
      std::free(timer);
      return;
    }
    timer->data = sk;
    sk->gather_timer = timer;
  }
  if (uv_timer_start(sk->gather_timer, on_pause_over, ms, 0) != 0) return;
  sock_watch(sk, sk->queue_head != nullptr);
}

void sock_close(csock *sk, int reason, bool flush, bool run_callbacks) {
  if (sk->closed) return;
  if (sk->kind == sock_kind::dgram_client) dgram_batch_close(sk);
  sk->closed = true;
  sk->reason = reason;
  sock_enter(sk);
  if (sk->kind == sock_kind::stream_conn) {
    if (flush) stream_flush_once(sk);
    stream_release_output(sk);
  } else {
    if (flush) dgram_flush_once(sk);
    dgram_release_queue(sk);
  }
  if (sk->poll != nullptr) {
    sk->poll->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(sk->poll), free_handle);
    sk->poll = nullptr;
  }
  if (sk->gather_timer != nullptr) {
    sk->gather_timer->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(sk->gather_timer), free_handle);
    sk->gather_timer = nullptr;
  }
  if (csock *c = sk->companion) {
    sk->companion = nullptr;
    c->parent = nullptr;
    sock_close(c, reason, false, false);
  }
  thread_rec *t = sk->owner;
  unlink(t, sk);
  if (sk->counted) --t->socket_count;
  if (run_callbacks) {
    ++t->callbacks;
    // The pushed stack first, most recent first; each entry is taken off
    // before it runs, so a callback may push or pop others.
    while (closecb_entry *c = sk->closecbs) {
      sk->closecbs = c->next;
      csock_closecb_fn fn = c->fn;
      void *data = c->data;
      release(c, "csock", 0);
      fn(sk, data);
    }
    if (sk->close_cb != nullptr) sk->close_cb(sk, sk->arg);
  }
  if (sk->fd >= 0) {
    if (sk->kind == sock_kind::stream_listener && sk->family == AF_UNIX) remove_unix_file(sk);
    close(sk->fd);
  }
  sk->fd = -1;
  sock_leave(sk);
}

void sock_leave(csock *sk) {
  if (--sk->busy == 0 && sk->closed) destroy(sk);
}

void sock_defer_fail(csock *sk, int err) {
  if (sk->closed || sk->fail_pending) return;
  sk->fail_pending = true;
  sk->fail_errno = err;
  sk->last_error = err;
  arm_defer(sk->owner);
}

void sock_defer_error(csock *sk, int err) {
  if (sk->closed) return;
  sk->last_error = err;
  sk->error_pending = true;
  arm_defer(sk->owner);
}

void sock_report_error(csock *sk, int err) {
  sk->last_error = err;
  if (csock *p = sk->parent) sk = p;  // a companion reports as its socket
  if (sk->error_cb == nullptr || sk->closed) return;
  ++sk->owner->callbacks;
  sk->error_cb(sk, sk->arg);
}

bool errno_is_fatal(int err) {
  switch (err) {
    case EBADF:
    case ENOTSOCK:
    case ENOTCONN:
    case EPIPE:
    case EDESTADDRREQ:
    case EINVAL:
    case EFAULT:
    case ESHUTDOWN:
    case EAFNOSUPPORT:
      return true;
    default:
      return false;
  }
}

bool errno_is_icmp(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EPROTO:
    case ENONET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void set_v6only(int fd, int family, int flags) {
  if (family != AF_INET6) return;
  int v6only = (flags & CSOCK_FLAG_DUALSTACK) != 0 ? 0 : 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
}

void csock_thread_end(thread_rec *t) {
  while (t->sockets != nullptr) sock_close(t->sockets, CSOCK_REASON_CLOSED, false, false);
  uv_timer_stop(&t->defer_timer);
  t->defer_armed = false;
}

}  // namespace zvrt

extern "C" {

ZVRT_API int csock_close(csock *sk, int reason) {
  if (zvrt::sock_checked("csock_close", sk) == nullptr) return -1;
  if (sk->closed) return 0;
  zvrt::sock_close(sk, reason, true, true);
  return 0;
}

ZVRT_API void csock_fastclose(csock *sk) {
  if (zvrt::sock_checked("csock_fastclose", sk) == nullptr || sk->closed) return;
  zvrt::sock_close(sk, CSOCK_REASON_CLOSED, false, false);
}

ZVRT_API void csock_set_gather(csock *sk, csock_gather_cb gather) {
  if (zvrt::sock_checked("csock_set_gather", sk) != nullptr) sk->gather = gather;
}

ZVRT_API void csock_set_lookahead(csock *sk, csock_ahead_cb ahead) {
  if (zvrt::sock_checked("csock_set_lookahead", sk) != nullptr) sk->ahead = ahead;
}

ZVRT_API void csock_set_error_handler(csock *sk, csock_error_cb handler) {
  if (zvrt::sock_checked("csock_set_error_handler", sk) != nullptr) sk->error_cb = handler;
}

ZVRT_API int csock_get_error(csock *sk) {
  return zvrt::sock_checked("csock_get_error", sk) != nullptr ? sk->last_error : 0;
}

ZVRT_API int csock_get_reason(csock *sk) {
  return zvrt::sock_checked("csock_get_reason", sk) != nullptr ? sk->reason : 0;
}

ZVRT_API int csock_fd(csock *sk) {
  return zvrt::sock_checked("csock_fd", sk) != nullptr ? sk->fd : -1;
}

ZVRT_API unsigned long zvrt_csock_count(void) {
  return zvrt::self()->socket_count;
}

}  // extern "C"
