// The socket record and the operations its kinds share.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "loop/thread.h"
#include "zvrt/csock.h"

namespace zvrt {

enum class sock_kind : uint8_t { dgram_client, dgram_server, stream_listener, stream_conn };

// A datagram waiting for the socket to become writable.
struct dgram_entry {
  dgram_entry *next;
  csock_sockaddr to;
  bool has_to;
  void *buf;
  size_t len;
};

// Bytes of a stream connection not yet written.
struct stream_chunk {
  stream_chunk *next;
  size_t len;
  size_t off;
  uint8_t data[];
};

struct userdata_entry {
  userdata_entry *next;
  void *data;
  char key[];
};

struct closecb_entry {
  closecb_entry *next;
  csock_closecb_fn fn;
  void *data;
};

}  // namespace zvrt

struct csock {
  uint32_t magic;
  zvrt::sock_kind kind;
  bool closed;         // closed by its owner or the runtime; record may live on
  bool counted;        // counts in the thread's open sockets
  bool fail_pending;   // a failure close waits for the loop
  bool error_pending;  // an error report waits for the loop
  bool segment;        // batched datagrams may leave as one segmented message
  int busy;            // callbacks of the runtime in progress on the record
  int fd;
  int family;
  int reason;
  int last_error;
  int fail_errno;
  zvrt::thread_rec *owner;
  csock *prev;
  csock *next;
  uv_poll_t *poll;  // the fd adopted into the thread's loop
  int poll_events;

  csock_recv_cb recv;
  csock_ahead_cb ahead;      // look-ahead of the receive batches, or null
  csock_gather_cb gather;    // asked after a short read, or null
  uv_timer_t *gather_timer;  // while active, reading is paused; made on first use
  csock_free_cb free_cb;
  csock_close_cb close_cb;
  csock_error_cb error_cb;
  csock_accept_cb accept_cb;
  csock_stream_cb reader;
  void *reader_arg;
  void *arg;

  csock *companion;  // wildcard socket that receives the groups joined
  csock *parent;     // of a companion: the socket it delivers to

  zvrt::dgram_entry *queue_head;
  zvrt::dgram_entry *queue_tail;
  size_t queue_len;
  zvrt::stream_chunk *out_head;
  zvrt::stream_chunk *out_tail;

  zvrt::userdata_entry *userdata;
  zvrt::closecb_entry *closecbs;

  char name[96];
  size_t bufsize;
  uint8_t *buf;  // receive buffer, bufsize bytes, in the same block
};

namespace zvrt {

constexpr uint32_t kSockMagic = 0x63736f6bu;  // "csok"
constexpr size_t kDefaultBufsize = 2048;
constexpr size_t kMaxQueued = 256;

// A live socket record of the calling thread, else null (with a message
// naming fn).
csock *sock_checked(const char *fn, csock *sk);

// A new record with its fd adopted into the loop (reading); null on
// failure, the fd is then closed.
csock *sock_create(sock_kind kind, int fd, int family, size_t bufsize, bool counted);
// Changes what the loop watches: reading unless a pause is on
// (sock_pause_reading), writing when wanted.
void sock_watch(csock *sk, bool writable);
// Leaves the socket unread for ms milliseconds; then what came meanwhile
// is read at once.
void sock_pause_reading(csock *sk, unsigned ms);

// Closes: queued output tried once (when flush), the rest handed back,
// the close callbacks (when run_callbacks) run, the fd closed. The record
// is freed at once unless a callback of the runtime is in progress on it.
void sock_close(csock *sk, int reason, bool flush, bool run_callbacks);
// Marks a runtime callback in progress; sock_leave frees a record closed
// meanwhile.
inline void sock_enter(csock *sk) {
  ++sk->busy;
}
void sock_leave(csock *sk);

// Work found inside a caller's call, done from the loop: a failure close
// (errno) or an error report.
void sock_defer_fail(csock *sk, int err);
void sock_defer_error(csock *sk, int err);
// Reports an error to the error handler now (from the loop).
void sock_report_error(csock *sk, int err);
// Errors that end a socket (as opposed to ICMP-reported and transient ones).
bool errno_is_fatal(int err);
// Errors a connected datagram socket reports for an earlier datagram.
bool errno_is_icmp(int err);

// Kind-specific parts.
void dgram_on_readable(csock *sk);
void dgram_on_writable(csock *sk);
void dgram_flush_once(csock *sk);
void dgram_release_queue(csock *sk);
// A closing socket's datagrams in the thread's send batch leave now: the
// sender was told they were sent.
void dgram_batch_close(csock *sk);
void stream_on_readable(csock *sk);
void stream_on_writable(csock *sk);
void stream_flush_once(csock *sk);
void stream_release_output(csock *sk);
void listener_on_readable(csock *sk);

// Sets IPV6_V6ONLY on an IPv6 socket before it is bound: 0 with
// CSOCK_FLAG_DUALSTACK in flags, else 1 (IPv4 then has its own sockets).
void set_v6only(int fd, int family, int flags);

// Default display name from the kind and the local address.
void sock_default_name(csock *sk);

}  // namespace zvrt
