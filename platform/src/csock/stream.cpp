// Stream sockets: listening TCP and Unix sockets, their accepted
// connections, buffered writes and formatted replies.
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "csock/sock.h"
#include "mem/alloc.h"
#include "zvrt/log.h"

namespace zvrt {

namespace {

constexpr size_t kStreamBufsize = 4096;
constexpr int kAcceptBurst = 16;

// Writes what the kernel takes now; 0, or the error of a broken connection.
int write_pending(csock *sk) {
  while (stream_chunk *c = sk->out_head) {
    ssize_t n = send(sk->fd, c->data + c->off, c->len - c->off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return errno;
    }
    c->off += static_cast<size_t>(n);
    if (c->off < c->len) continue;
    sk->out_head = c->next;
    if (sk->out_head == nullptr) sk->out_tail = nullptr;
    release(c, "csock", 0);
  }
  return 0;
}

csock *listen_on(const char *fn, int fd, int family, csock_accept_cb accept_cb, csock_close_cb close_cb, void *arg) {
  if (listen(fd, 64) != 0) {
    syserror("%s: listen", fn);
    close(fd);
    return nullptr;
  }
  csock *sk = sock_create(sock_kind::stream_listener, fd, family, 0, true);
  if (sk == nullptr) return nullptr;
  sk->accept_cb = accept_cb;
  sk->close_cb = close_cb;
  sk->arg = arg;
  sock_default_name(sk);
  return sk;
}

}  // namespace

void listener_on_readable(csock *sk) {
  for (int i = 0; i < kAcceptBurst && !sk->closed; ++i) {
    int fd = accept4(sk->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) syserror("csock: %s: accept", sk->name);
      return;
    }
    csock *conn = sock_create(sock_kind::stream_conn, fd, sk->family, kStreamBufsize, true);
    if (conn == nullptr) {
      errmsg("csock: %s: no memory for a connection", sk->name);
      continue;
    }
    sock_default_name(conn);
    if (sk->accept_cb == nullptr) {
      sock_close(conn, CSOCK_REASON_CLOSED, false, false);
      continue;
    }
    ++sk->owner->callbacks;
    sk->accept_cb(sk, sk->arg, conn);
  }
}

void stream_on_readable(csock *sk) {
  for (;;) {
    ssize_t n = recv(sk->fd, sk->buf, sk->bufsize, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      sock_close(sk, CSOCK_REASON_ERROR + errno, false, true);
      return;
    }
    ++sk->owner->callbacks;
    if (sk->reader != nullptr) sk->reader(sk, sk->reader_arg, sk->buf, static_cast<size_t>(n));
    if (sk->closed) return;
    if (n == 0) {
      // The peer has closed: an orderly end.
      sock_close(sk, CSOCK_REASON_NONE, true, true);
      return;
    }
    if (static_cast<size_t>(n) < sk->bufsize) return;
  }
}

void stream_on_writable(csock *sk) {
  int err = write_pending(sk);
  if (err != 0) {
    sock_close(sk, CSOCK_REASON_ERROR + err, false, true);
    return;
  }
  sock_watch(sk, sk->out_head != nullptr);
}

void stream_flush_once(csock *sk) {
  write_pending(sk);
}

void stream_release_output(csock *sk) {
  while (stream_chunk *c = sk->out_head) {
    sk->out_head = c->next;
    release(c, "csock", 0);
  }
  sk->out_tail = nullptr;
}

}  // namespace zvrt

using zvrt::sock_kind;

extern "C" {

ZVRT_API csock *csock_streamserver(const csock_sockaddr *bind_sa, int flags, csock_accept_cb accept_cb,
                                   csock_close_cb close_cb, void *arg) {
  if (bind_sa == nullptr) {
    bugmsg("csock_streamserver: needs a bind address");
    return nullptr;
  }
  int family = bind_sa->sa.sa_family;
  if (family == AF_UNIX) {
    const auto *un = reinterpret_cast<const struct sockaddr_un *>(&bind_sa->ss);
    char path[sizeof un->sun_path + 1] = {};
    std::memcpy(path, un->sun_path, sizeof un->sun_path);
    return csock_unixserver(path, accept_cb, close_cb, arg);
  }
  socklen_t len;
  if (family == AF_INET)
    len = sizeof(struct sockaddr_in);
  else if (family == AF_INET6)
    len = sizeof(struct sockaddr_in6);
  else {
    bugmsg("csock_streamserver: unsupported family %d", family);
    return nullptr;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    syserror("csock_streamserver: socket");
    return nullptr;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  zvrt::set_v6only(fd, family, flags);
  if (bind(fd, &bind_sa->sa, len) != 0) {
    syserror("csock_streamserver: bind %s", csock_sockaddr2str(bind_sa));
    close(fd);
    return nullptr;
  }
  return zvrt::listen_on("csock_streamserver", fd, family, accept_cb, close_cb, arg);
}

ZVRT_API csock *csock_unixserver(const char *path, csock_accept_cb accept_cb, csock_close_cb close_cb, void *arg) {
  struct sockaddr_un un;
  std::memset(&un, 0, sizeof un);
  if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof un.sun_path) {
    bugmsg("csock_unixserver: bad path");
    return nullptr;
  }
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path, std::strlen(path));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    syserror("csock_unixserver: socket");
    return nullptr;
  }
  // A socket file left behind by an earlier run is replaced; other files
  // are not touched.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof un) != 0) {
    syserror("csock_unixserver: bind %s", path);
    close(fd);
    return nullptr;
  }
  if (chmod(path, 0600) != 0) syserror("csock_unixserver: chmod %s", path);
  csock *sk = zvrt::listen_on("csock_unixserver", fd, AF_UNIX, accept_cb, close_cb, arg);
  if (sk == nullptr) unlink(path);
  return sk;
}

ZVRT_API void csock_stream_set_reader(csock *conn, csock_stream_cb reader, void *arg) {
  if (zvrt::sock_checked("csock_stream_set_reader", conn) == nullptr) return;
  if (conn->kind != sock_kind::stream_conn) {
    bugmsg("csock_stream_set_reader: %s: not a stream connection", conn->name);
    return;
  }
  conn->reader = reader;
  conn->reader_arg = arg;
}

ZVRT_API int csock_stream_write(csock *conn, const void *buf, size_t len) {
  if (zvrt::sock_checked("csock_stream_write", conn) == nullptr) return -1;
  if (conn->kind != sock_kind::stream_conn) {
    bugmsg("csock_stream_write: %s: not a stream connection", conn->name);
    return -1;
  }
  if (conn->closed || conn->fail_pending) return -1;
  if (len == 0) return 0;
  auto *c = static_cast<zvrt::stream_chunk *>(zvrt::alloc(sizeof(zvrt::stream_chunk) + len, "csock", 0, false));
  if (c == nullptr) return -1;
  c->next = nullptr;
  c->len = len;
  c->off = 0;
  std::memcpy(c->data, buf, len);
  if (conn->out_tail != nullptr)
    conn->out_tail->next = c;
  else
    conn->out_head = c;
  conn->out_tail = c;
  int err = zvrt::write_pending(conn);
  if (err != 0) {
    zvrt::sock_defer_fail(conn, err);
    return -1;
  }
  zvrt::sock_watch(conn, conn->out_head != nullptr);
  return 0;
}

ZVRT_API int csock_printf(csock *conn, const char *fmt, ...) {
  if (zvrt::sock_checked("csock_printf", conn) == nullptr || fmt == nullptr) return -1;
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < sizeof small)
    return csock_stream_write(conn, small, static_cast<size_t>(n)) == 0 ? n : -1;
  auto *big = static_cast<char *>(zvrt::alloc(static_cast<size_t>(n) + 1, "csock_printf", 0, false));
  if (big == nullptr) return -1;
  va_start(ap, fmt);
  std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  int rc = csock_stream_write(conn, big, static_cast<size_t>(n)) == 0 ? n : -1;
  zvrt::release(big, "csock_printf", 0);
  return rc;
}

}  // extern "C"
