// UDP sockets: connected clients and bound servers, the send queue and
// the receive path.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "csock/sock.h"
#include "mem/alloc.h"
#include "zvrt/log.h"

namespace zvrt {

namespace {

// Datagrams taken per wake-up, so that one busy socket cannot starve the
// others.
constexpr int kRecvBurst = 64;
// Sockets with receive buffers up to this size take their datagrams in
// one recvmmsg call per wake-up, into the thread's batch buffers.
constexpr size_t kBatchBufsize = 2048;

struct recv_batch {
  bool ready;  // msgs point at iov, from and bufs
  mmsghdr msgs[kRecvBurst];
  iovec iov[kRecvBurst];
  csock_sockaddr from[kRecvBurst];
  uint8_t bufs[kRecvBurst][kBatchBufsize];
};

// Datagrams that a client socket is given while the loop delivers input or
// fires timers (the thread's send scope, see loop/thread.h): copied here
// and sent in one sendmmsg call when the scope ends, the batch is full or
// another socket is given one. Consecutive datagrams of one length go as
// one UDP segmentation-offload message where the kernel can split it: one
// pass through the stack for up to kMaxSegments datagrams that leave as
// separate datagrams, byte for byte what single sends would make.
constexpr unsigned kSendSlots = 64;
constexpr size_t kSendSlot = 1152;  // larger datagrams go the ordinary way
constexpr unsigned kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 60000;  // below the 64 KiB datagram limit
constexpr size_t kCtlSpace = CMSG_SPACE(sizeof(uint16_t));

struct send_batch {
  csock *sk;  // the socket whose datagrams the batch holds, null when none
  unsigned count;
  uint16_t len[kSendSlots];
  uint8_t bufs[kSendSlots][kSendSlot];
  mmsghdr msgs[kSendSlots];
  iovec iov[kSendSlots];
  alignas(cmsghdr) uint8_t ctl[kSendSlots][kCtlSpace];
  unsigned first[kSendSlots];     // first datagram of each message
  unsigned segments[kSendSlots];  // datagrams of each message
};

void flush_thread_batch(thread_rec *t);

send_batch *thread_send_batch() {
  static thread_local std::unique_ptr<send_batch> batch;
  if (!batch) {
    batch.reset(new (std::nothrow) send_batch{});
    if (batch) self()->send_flush = flush_thread_batch;
  }
  return batch.get();
}

recv_batch *thread_batch() {
  static thread_local std::unique_ptr<recv_batch> batch;
  if (!batch) batch.reset(new (std::nothrow) recv_batch());
  return batch.get();
}

socklen_t sockaddr_len(const csock_sockaddr *sa) {
  switch (sa->sa.sa_family) {
    case AF_INET:
      return sizeof(struct sockaddr_in);
    case AF_INET6:
      return sizeof(struct sockaddr_in6);
    default:
      return 0;
  }
}

void give_back(csock *sk, const csock_sockaddr *to, void *buf, size_t len) {
  if (buf == nullptr) return;
  if (sk->free_cb != nullptr)
    sk->free_cb(sk, sk->arg, to, buf, len);
  else
    release(buf, "csock_send_datagram", 0);
}

// One send attempt: 0 sent, EAGAIN, or the error.
int try_send(csock *sk, const csock_sockaddr *to, bool has_to, const void *buf, size_t len) {
  for (;;) {
    ssize_t n;
    if (has_to && sk->kind == sock_kind::dgram_server)
      n = sendto(sk->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, &to->sa, sockaddr_len(to));
    else
      n = send(sk->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return EAGAIN;
    return errno;
  }
}

// Sends one datagram; an error that a connected socket reports for an
// earlier datagram (ICMP) is recorded and the datagram tried once more.
// Returns 0, EAGAIN or the error.
int send_one(csock *sk, const csock_sockaddr *to, bool has_to, const void *buf, size_t len, bool from_loop) {
  int err = try_send(sk, to, has_to, buf, len);
  if (err != 0 && errno_is_icmp(err)) {
    if (from_loop)
      sock_report_error(sk, err);
    else
      sock_defer_error(sk, err);
    if (sk->closed) return err;
    err = try_send(sk, to, has_to, buf, len);
  }
  return err;
}

void on_send_error(csock *sk, int err, bool from_loop) {
  sk->last_error = err;
  if (!errno_is_fatal(err)) return;  // this datagram is lost, the socket stays
  if (from_loop)
    sock_close(sk, CSOCK_REASON_ERROR + err, false, true);
  else
    sock_defer_fail(sk, err);
}

int open_socket(const char *fn, int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) syserror("%s: socket", fn);
  return fd;
}

csock *finish(csock *sk, csock_recv_cb recv, csock_free_cb free_cb, csock_close_cb close_cb, void *arg) {
  sk->recv = recv;
  sk->free_cb = free_cb;
  sk->close_cb = close_cb;
  sk->arg = arg;
  sock_default_name(sk);
  return sk;
}

int send_now_or_queue(csock *sk, const csock_sockaddr *to, bool has_to, const void *buf, size_t len);

// Whether the kernel splits a UDP segmentation-offload message into the
// datagrams it was made of: checked once per process on loopback, by
// sending two one-byte segments and receiving them apart. A kernel without
// the option, or one that would send the message whole (an emulator that
// passes the option on unconverted), makes every datagram go alone.
bool check_segmentation() {
#ifdef UDP_SEGMENT
  bool ok = false;
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t salen = sizeof sa;
  int opt = 0;
  socklen_t optlen = sizeof opt;
  if (rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      getsockname(rx, reinterpret_cast<sockaddr *>(&sa), &salen) == 0 &&
      connect(tx, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      getsockopt(tx, SOL_UDP, UDP_SEGMENT, &opt, &optlen) == 0) {
    char payload[2] = {'z', 'v'};
    iovec iov = {payload, sizeof payload};
    alignas(cmsghdr) uint8_t ctl[kCtlSpace] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t one = 1;
    std::memcpy(CMSG_DATA(c), &one, sizeof one);
    if (sendmsg(tx, &msg, MSG_NOSIGNAL) == 2) {
      ok = true;
      for (char want : payload) {
        pollfd p = {rx, POLLIN, 0};
        char got[4] = {};
        if (poll(&p, 1, 100) != 1 || recv(rx, got, sizeof got, MSG_DONTWAIT) != 1 || got[0] != want) ok = false;
        if (!ok) break;
      }
    }
  }
  if (rx >= 0) close(rx);
  if (tx >= 0) close(tx);
  return ok;
#else
  return false;
#endif
}

bool segmentation_works() {
  static std::once_flag once;
  static bool works = false;
  std::call_once(once, [] { works = check_segmentation(); });
  return works;
}

// Errors of a segmentation-offload message that say the path cannot take
// one (no checksum offload, an IPsec route, a segment above the MTU): the
// socket sends its datagrams alone from then on.
bool refuses_segmentation(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE || err == EOPNOTSUPP || err == ENOPROTOOPT;
}

// Lays the batch's datagrams out as messages: runs of one length (the
// last of a run may be shorter) as one segmented message when the socket
// may, else one message each. Returns the number of messages.
unsigned lay_out(send_batch *b, unsigned from, bool segment) {
  unsigned m = 0;
  unsigned i = from;
  while (i < b->count) {
    const size_t size = b->len[i];
    unsigned n = 1;
    if (segment) {
      while (i + n < b->count && n < kMaxSegments && (n + 1) * size <= kMaxSegmentedBytes && b->len[i + n] <= size) {
        ++n;
        if (b->len[i + n - 1] < size) break;  // a shorter one ends the run
      }
    }
    for (unsigned k = 0; k < n; ++k) b->iov[i + k] = {b->bufs[i + k], b->len[i + k]};
    mmsghdr &mh = b->msgs[m];
    std::memset(&mh, 0, sizeof mh);
    mh.msg_hdr.msg_iov = &b->iov[i];
    mh.msg_hdr.msg_iovlen = n;
#ifdef UDP_SEGMENT
    if (n > 1) {
      std::memset(b->ctl[m], 0, kCtlSpace);
      mh.msg_hdr.msg_control = b->ctl[m];
      mh.msg_hdr.msg_controllen = kCtlSpace;
      cmsghdr *c = CMSG_FIRSTHDR(&mh.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto gso_size = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &gso_size, sizeof gso_size);
    }
#endif
    b->first[m] = i;
    b->segments[m] = n;
    ++m;
    i += n;
  }
  return m;
}

// Sends what the batch holds; a datagram the kernel refuses goes the
// ordinary way (its error recorded, or queued when the socket is full).
void flush_send_batch(send_batch *b) {
  csock *sk = b->sk;
  b->sk = nullptr;
  if (sk == nullptr || b->count == 0) {
    b->count = 0;
    return;
  }
  unsigned from = 0;
  while (from < b->count && !sk->closed) {
    const unsigned msgs = lay_out(b, from, sk->segment);
    unsigned done = 0;
    while (done < msgs && !sk->closed) {
      int k = sendmmsg(sk->fd, b->msgs + done, msgs - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        done += unsigned(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      const int err = k < 0 ? errno : EAGAIN;
      const unsigned first = b->first[done];
      if (b->segments[done] > 1 && refuses_segmentation(err)) {
        infomsg("csock: %s: sends datagrams alone (%s)", sk->name, std::strerror(err));
        sk->segment = false;
        break;  // laid out again from this message on, one datagram each
      }
      for (unsigned k2 = 0; k2 < b->segments[done]; ++k2)
        send_now_or_queue(sk, nullptr, false, b->bufs[first + k2], b->len[first + k2]);
      ++done;
    }
    from = done < msgs ? b->first[done] : b->count;
  }
  b->count = 0;
}

void flush_thread_batch(thread_rec *) {
  if (send_batch *b = thread_send_batch()) flush_send_batch(b);
}

// Takes a datagram into the thread's batch; false when it must go the
// ordinary way (after what the batch holds, so that the order stays).
bool batch_send(csock *sk, const void *buf, size_t len) {
  if (sk->kind != sock_kind::dgram_client || sk->owner->send_scope == 0) return false;
  send_batch *b = thread_send_batch();
  if (b == nullptr) return false;
  const bool fits = len > 0 && len <= kSendSlot && sk->queue_head == nullptr && !sk->closed;
  if (b->sk != nullptr && (b->sk != sk || b->count == kSendSlots || !fits)) flush_send_batch(b);
  if (!fits) return false;
  unsigned i = b->count++;
  b->sk = sk;
  std::memcpy(b->bufs[i], buf, len);
  b->len[i] = static_cast<uint16_t>(len);
  return true;
}

// Hands a received datagram to the socket's receive callback (a
// companion's to its socket's).
void deliver(csock *sk, csock_sockaddr *from, const uint8_t *buf, size_t len) {
  csock *to = sk->parent != nullptr ? sk->parent : sk;
  if (to->recv == nullptr || to->closed) return;
  thread_rec *t = sk->owner;
  ++t->callbacks;
  clock_hold(t);
  to->recv(to, to->arg, from, buf, len);
  clock_let_go(t);
}

constexpr int kFar = 8;
constexpr int kNear = 4;

void look_ahead(csock *sk, const recv_batch *b, int i, int near) {
  csock *to = sk->parent != nullptr ? sk->parent : sk;
  if (to->ahead == nullptr || to->closed || (b->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) return;
  to->ahead(to, to->arg, b->bufs[i], b->msgs[i].msg_len, near);
}

// One recvmmsg call: the datagrams read, 0 when the socket was found
// empty, closed or failing (the error handled).
int read_batch(csock *sk, recv_batch *b) {
  if (!b->ready) {
    std::memset(b->msgs, 0, sizeof b->msgs);
    for (int i = 0; i < kRecvBurst; ++i) {
      b->iov[i].iov_base = b->bufs[i];
      b->msgs[i].msg_hdr.msg_name = &b->from[i];
      b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
      b->msgs[i].msg_hdr.msg_iovlen = 1;
    }
    b->ready = true;
  }
  // What the kernel changes: the address's length and the flags.
  for (int i = 0; i < kRecvBurst; ++i) {
    b->iov[i].iov_len = sk->bufsize;
    b->msgs[i].msg_hdr.msg_namelen = sizeof b->from[i];
    b->msgs[i].msg_hdr.msg_flags = 0;
  }
  int n;
  do {
    n = recvmmsg(sk->fd, b->msgs, kRecvBurst, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    if (errno_is_fatal(err)) {
      sock_close(sk, CSOCK_REASON_ERROR + err, false, true);
      return 0;
    }
    sock_report_error(sk, err);
    return 0;
  }
  // The receiver's look-ahead sees each datagram kFar and kNear datagrams
  // before it is delivered: what it fetches has arrived by then.
  for (int i = 0; i < kFar && i < n; ++i) look_ahead(sk, b, i, 0);
  for (int i = 0; i < kNear && i < n; ++i) look_ahead(sk, b, i, 1);
  // Each sender address is given whole: the bytes past what the kernel
  // wrote are zero, not a previous datagram's.
  for (int i = 0; i < n; ++i) {
    const socklen_t got = b->msgs[i].msg_hdr.msg_namelen;
    if (got < sizeof b->from[i])
      std::memset(reinterpret_cast<uint8_t *>(&b->from[i]) + got, 0, sizeof b->from[i] - got);
  }
  for (int i = 0; i < n && !sk->closed; ++i) {
    if (i + kFar < n) look_ahead(sk, b, i + kFar, 0);
    if (i + kNear < n) look_ahead(sk, b, i + kNear, 1);
    if ((b->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;  // larger than the buffer: dropped
    deliver(sk, &b->from[i], b->bufs[i], b->msgs[i].msg_len);
  }
  return n;
}

// A wake-up that found fewer datagrams than one read takes: the receiver
// may have the socket left unread for a moment (csock_gather_cb), so that
// answers still on their way come together.
void gather(csock *sk, int got) {
  if (got <= 0 || got >= kRecvBurst || sk->closed || sk->kind != sock_kind::dgram_client || sk->gather == nullptr)
    return;
  const unsigned ms = sk->gather(sk, sk->arg, static_cast<unsigned>(got));
  if (ms != 0 && !sk->closed) sock_pause_reading(sk, ms);
}

}  // namespace

void dgram_batch_close(csock *sk) {
  send_batch *b = sk->owner->send_flush != nullptr ? thread_send_batch() : nullptr;
  if (b != nullptr && b->sk == sk) flush_send_batch(b);
}

void dgram_on_readable(csock *sk) {
  if (sk->bufsize <= kBatchBufsize) {
    if (recv_batch *b = thread_batch()) {
      gather(sk, read_batch(sk, b));
      return;
    }
  }
  int got = 0;
  for (int i = 0; i < kRecvBurst && !sk->closed; ++i) {
    csock_sockaddr from;
    std::memset(&from, 0, sizeof from);
    struct iovec iov = {sk->buf, sk->bufsize};
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(sk->fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        gather(sk, got);
        return;
      }
      int err = errno;
      if (errno_is_fatal(err)) {
        sock_close(sk, CSOCK_REASON_ERROR + err, false, true);
        return;
      }
      sock_report_error(sk, err);
      continue;
    }
    ++got;
    if ((msg.msg_flags & MSG_TRUNC) != 0) continue;  // larger than the buffer: dropped
    deliver(sk, &from, sk->buf, static_cast<size_t>(n));
  }
}

void dgram_on_writable(csock *sk) {
  while (dgram_entry *e = sk->queue_head) {
    int err = send_one(sk, &e->to, e->has_to, e->buf, e->len, true);
    if (err == EAGAIN || sk->closed) break;
    sk->queue_head = e->next;
    if (sk->queue_head == nullptr) sk->queue_tail = nullptr;
    --sk->queue_len;
    give_back(sk, &e->to, e->buf, e->len);
    release(e, "csock", 0);
    if (err != 0) {
      on_send_error(sk, err, true);
      if (sk->closed) return;
    }
  }
  if (!sk->closed) sock_watch(sk, sk->queue_head != nullptr);
}

void dgram_flush_once(csock *sk) {
  while (dgram_entry *e = sk->queue_head) {
    if (try_send(sk, &e->to, e->has_to, e->buf, e->len) == EAGAIN) return;
    sk->queue_head = e->next;
    if (sk->queue_head == nullptr) sk->queue_tail = nullptr;
    --sk->queue_len;
    give_back(sk, &e->to, e->buf, e->len);
    release(e, "csock", 0);
  }
}

void dgram_release_queue(csock *sk) {
  while (dgram_entry *e = sk->queue_head) {
    sk->queue_head = e->next;
    --sk->queue_len;
    give_back(sk, &e->to, e->buf, e->len);
    release(e, "csock", 0);
  }
  sk->queue_tail = nullptr;
}

}  // namespace zvrt

using zvrt::sock_kind;

extern "C" {

ZVRT_API csock *csock_dgramclient(const csock_sockaddr *server, size_t bufsize, csock_recv_cb recv,
                                  csock_free_cb free_cb, csock_close_cb close_cb, void *arg) {
  if (server == nullptr || zvrt::sockaddr_len(server) == 0) {
    bugmsg("csock_dgramclient: needs an IPv4 or IPv6 server address");
    return nullptr;
  }
  int family = server->sa.sa_family;
  int fd = zvrt::open_socket("csock_dgramclient", family);
  if (fd < 0) return nullptr;
  if (connect(fd, &server->sa, zvrt::sockaddr_len(server)) != 0) {
    syserror("csock_dgramclient: connect %s", csock_sockaddr2str(server));
    close(fd);
    return nullptr;
  }
  csock *sk =
      zvrt::sock_create(sock_kind::dgram_client, fd, family, bufsize != 0 ? bufsize : zvrt::kDefaultBufsize, true);
  if (sk == nullptr) return nullptr;
  sk->segment = zvrt::segmentation_works();
  return zvrt::finish(sk, recv, free_cb, close_cb, arg);
}

ZVRT_API csock *csock_dgramserver(const csock_sockaddr *bind_sa, size_t bufsize, int flags, csock_recv_cb recv,
                                  csock_free_cb free_cb, csock_close_cb close_cb, void *arg) {
  if (bind_sa == nullptr || zvrt::sockaddr_len(bind_sa) == 0) {
    bugmsg("csock_dgramserver: needs an IPv4 or IPv6 bind address");
    return nullptr;
  }
  int family = bind_sa->sa.sa_family;
  int fd = zvrt::open_socket("csock_dgramserver", family);
  if (fd < 0) return nullptr;
  int on = 1;
  if ((flags & CSOCK_FLAG_SHARED) != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  zvrt::set_v6only(fd, family, flags);
  if (bind(fd, &bind_sa->sa, zvrt::sockaddr_len(bind_sa)) != 0) {
    syserror("csock_dgramserver: bind %s", csock_sockaddr2str(bind_sa));
    close(fd);
    return nullptr;
  }
  csock *sk =
      zvrt::sock_create(sock_kind::dgram_server, fd, family, bufsize != 0 ? bufsize : zvrt::kDefaultBufsize, true);
  if (sk == nullptr) return nullptr;
  return zvrt::finish(sk, recv, free_cb, close_cb, arg);
}

ZVRT_API int csock_send_datagram_copy(csock *sk, const csock_sockaddr *to, const void *buf, size_t len) {
  if (zvrt::sock_checked("csock_send_datagram_copy", sk) == nullptr) return -1;
  if (!sk->closed && zvrt::batch_send(sk, buf, len)) return 0;
  bool has_to = to != nullptr && zvrt::sockaddr_len(to) != 0;
  return zvrt::send_now_or_queue(sk, to, has_to, buf, len);
}

}  // extern "C"

namespace zvrt {
namespace {

// Sends at once, or copies into the socket's queue when it is full.
int send_now_or_queue(csock *sk, const csock_sockaddr *to, bool has_to, const void *buf, size_t len) {
  bool datagram = sk->kind == sock_kind::dgram_client || sk->kind == sock_kind::dgram_server;
  if (datagram && !sk->closed && sk->queue_head == nullptr && (sk->kind == sock_kind::dgram_client || has_to)) {
    int err = zvrt::send_one(sk, to, has_to, buf, len, false);
    if (err == 0) return 0;
    if (err != EAGAIN) {
      zvrt::on_send_error(sk, err, false);
      return -1;
    }
  }
  void *copy = zvrt::alloc(len, "csock_send_datagram_copy", 0, false);
  if (copy == nullptr) {
    errmsg("csock_send_datagram_copy: %s: no memory to queue a datagram", sk->name);
    return -1;
  }
  std::memcpy(copy, buf, len);
  return csock_send_datagram(sk, to, copy, len);
}

}  // namespace
}  // namespace zvrt

extern "C" {

ZVRT_API size_t csock_set_rcvbuf(csock *sk, size_t bytes) {
  if (zvrt::sock_checked("csock_set_rcvbuf", sk) == nullptr) return 0;
  int want = bytes > size_t(INT32_MAX / 2) ? INT32_MAX / 2 : int(bytes);
  if (setsockopt(sk->fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(sk->fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int held = 0;
  socklen_t len = sizeof held;
  if (getsockopt(sk->fd, SOL_SOCKET, SO_RCVBUF, &held, &len) != 0 || held < 0) return 0;
  return size_t(held);
}

ZVRT_API csock *csock_rawserver(const csock_sockaddr *bind_sa, int protocol, size_t bufsize, csock_recv_cb recv,
                                csock_free_cb free_cb, csock_close_cb close_cb, void *arg) {
  if (bind_sa == nullptr || zvrt::sockaddr_len(bind_sa) == 0 || protocol <= 0 || protocol >= IPPROTO_RAW) {
    bugmsg("csock_rawserver: needs an IPv4 or IPv6 bind address and a protocol 1..254");
    return nullptr;
  }
  int family = bind_sa->sa.sa_family;
  int fd = socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    syserror("csock_rawserver: socket");
    return nullptr;
  }
  // The port of a raw socket's address is not used (the kernel keeps the
  // protocol there).
  csock_sockaddr sa = *bind_sa;
  csock_sockaddr_set_port(&sa, 0);
  if (bind(fd, &sa.sa, zvrt::sockaddr_len(&sa)) != 0) {
    syserror("csock_rawserver: bind %s", csock_sockaddr2str(&sa));
    close(fd);
    return nullptr;
  }
  csock *sk =
      zvrt::sock_create(sock_kind::dgram_server, fd, family, bufsize != 0 ? bufsize : zvrt::kDefaultBufsize, true);
  if (sk == nullptr) return nullptr;
  zvrt::finish(sk, recv, free_cb, close_cb, arg);
  csock_sockaddr local;
  if (csock_get_sockaddr(sk, &local) == 0) {
    csock_sockaddr_set_port(&local, 0);
    std::snprintf(sk->name, sizeof sk->name, "raw socket %s protocol %d", csock_sockaddr2str(&local), protocol);
  }
  return sk;
}

ZVRT_API int csock_send_datagram(csock *sk, const csock_sockaddr *to, void *buf, size_t len) {
  if (zvrt::sock_checked("csock_send_datagram", sk) == nullptr) return -1;
  // Datagrams batched before this one leave first.
  if (zvrt::send_batch *b = zvrt::thread_send_batch(); b != nullptr && b->sk == sk && b->count != 0)
    zvrt::flush_send_batch(b);
  bool has_to = to != nullptr && zvrt::sockaddr_len(to) != 0;
  bool datagram = sk->kind == sock_kind::dgram_client || sk->kind == sock_kind::dgram_server;
  if (sk->closed || !datagram || (sk->kind == sock_kind::dgram_server && !has_to)) {
    if (!datagram) bugmsg("csock_send_datagram: %s: not a datagram socket", sk->name);
    zvrt::give_back(sk, to, buf, len);
    return -1;
  }
  if (sk->queue_head == nullptr) {
    int err = zvrt::send_one(sk, to, has_to, buf, len, false);
    if (err == 0) {
      zvrt::give_back(sk, to, buf, len);
      return 0;
    }
    if (err != EAGAIN) {
      zvrt::give_back(sk, to, buf, len);
      zvrt::on_send_error(sk, err, false);
      return -1;
    }
  }
  if (sk->queue_len >= zvrt::kMaxQueued) {
    zvrt::give_back(sk, to, buf, len);
    return -1;
  }
  auto *e = static_cast<zvrt::dgram_entry *>(zvrt::alloc(sizeof(zvrt::dgram_entry), "csock", 0, true));
  if (e == nullptr) {
    zvrt::give_back(sk, to, buf, len);
    return -1;
  }
  if (has_to) std::memcpy(&e->to, to, sizeof e->to);
  e->has_to = has_to;
  e->buf = buf;
  e->len = len;
  if (sk->queue_tail != nullptr)
    sk->queue_tail->next = e;
  else
    sk->queue_head = e;
  sk->queue_tail = e;
  ++sk->queue_len;
  zvrt::sock_watch(sk, true);
  return 0;
}

}  // extern "C"
