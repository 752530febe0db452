// The thread's generic-netlink socket: opening and closing it, sending
// requests, and delivering what arrives from the thread's event loop.
//
// The socket is driven by a uv_poll on the thread's libuv loop. Every
// datagram must come from the side that plays the kernel (port 0 for the
// kernel, the stand-in's port for a stand-in protocol); anything else is
// dropped. Messages whose type is a family with a registered handler go to
// that handler; error messages are logged with the label of the request
// they answer; acknowledgements and other messages are dropped.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "genetlink/gnl_thread.h"
#include "zvrt/log.h"
#include "zvrt/loop.h"
#include "zvrt/mem.h"

namespace zvrt::gnl {

namespace {

std::atomic<int> g_protocol{NETLINK_GENERIC};
std::atomic<uint32_t> g_peer{ZVRT_GENETLINK_STANDIN_PORT};
// Set once the host program chose the protocol itself; the environment
// then no longer counts.
std::atomic<bool> g_chosen{false};

constexpr int kBatch = 64;  // datagrams read per wake-up

void close_client(thread_client *c);

void thread_end(void *block) {
  close_client(static_cast<thread_client *>(block));
}

cthreadmem_key *key() {
  static cthreadmem_key *k = [] {
    cthreadmem_key *made = nullptr;
    cthreadmem_create_key(&made, sizeof(thread_client), nullptr, thread_end);
    return made;
  }();
  return k;
}

void free_families(thread_client *c) {
  while (family *f = c->families) {
    c->families = f->next;
    while (group *g = f->groups) {
      f->groups = g->next;
      zv_free(g);
    }
    zv_free(f);
  }
}

void poll_closed(uv_handle_t *h) {
  zv_free(h);
}

void close_client(thread_client *c) {
  if (c->nl == nullptr) return;
  uv_close(reinterpret_cast<uv_handle_t *>(c->poll), poll_closed);
  c->poll = nullptr;
  mnl_socket_close(c->nl);
  c->nl = nullptr;
  zv_free(c->rbuf);
  c->rbuf = nullptr;
  c->generation++;
  free_families(c);
  std::memset(c->labels, 0, sizeof c->labels);
}

const char *label_of(thread_client *c, uint32_t seq) {
  for (auto &l : c->labels)
    if (l.seq == seq && l.text[0] != 0) return l.text;
  return "request";
}

void note_label(thread_client *c, uint32_t seq, const char *text) {
  label &l = c->labels[c->label_next++ % kLabels];
  l.seq = seq;
  std::strncpy(l.text, text != nullptr && text[0] != 0 ? text : "request", sizeof l.text - 1);
  l.text[sizeof l.text - 1] = 0;
}

// One message of a datagram; false when the client was closed meanwhile.
bool deliver(thread_client *c, const nlmsghdr *nlh) {
  if (nlh->nlmsg_type == NLMSG_ERROR) {
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return true;
    const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
    if (err->error != 0) errmsg("genetlink: %s: %s", label_of(c, nlh->nlmsg_seq), std::strerror(-err->error));
    return true;
  }
  if (nlh->nlmsg_type < NLMSG_MIN_TYPE) return true;  // noop, done, overrun
  for (family *f = c->families; f != nullptr; f = f->next) {
    if (f->info[0] != nlh->nlmsg_type) continue;
    if (f->handler == nullptr) return true;
    unsigned gen = c->generation;
    f->handler(nlh);
    return c->generation == gen;
  }
  return true;
}

void on_readable(uv_poll_t *p, int status, int) {
  auto *c = static_cast<thread_client *>(p->data);
  if (status < 0) {
    errmsg("genetlink: socket poll failed: %s", uv_strerror(status));
    return;
  }
  unsigned char *buf = c->rbuf;
  unsigned gen = c->generation;
  for (int n = 0; n < kBatch && c->generation == gen; n++) {
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    ssize_t len = recvfrom(mnl_socket_get_fd(c->nl), buf, kRecvSize, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (len < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      if (errno == ENOBUFS) {
        errmsg("genetlink: receive buffer overrun, messages were lost");
        continue;
      }
      syserror("genetlink: recvfrom failed");
      break;
    }
    if (static_cast<size_t>(len) > kRecvSize) {
      errmsg("genetlink: message of %zd bytes dropped", len);
      continue;
    }
    if (fromlen != sizeof from || from.nl_pid != c->peer) continue;
    auto *nlh = reinterpret_cast<const nlmsghdr *>(buf);
    int left = static_cast<int>(len);
    while (mnl_nlmsg_ok(nlh, left)) {
      if (!deliver(c, nlh)) break;
      nlh = mnl_nlmsg_next(nlh, &left);
    }
  }
}

}  // namespace

thread_client *self() {
  return static_cast<thread_client *>(cthreadmem_get_specific(key()));
}

family *find(thread_client *c, const char *name) {
  for (family *f = c->families; f != nullptr; f = f->next)
    if (std::strncmp(f->name, name, sizeof f->name) == 0) return f;
  return nullptr;
}

standin_env read_standin_env(const char *value) {
  standin_env out;
  if (value == nullptr) return out;
  out.set = true;
  if (value[0] == 0) {
    out.ok = true;
    out.port = ZVRT_GENETLINK_STANDIN_PORT;
    return out;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(value, &end, 0);
  if (value[0] == '-' || errno != 0 || end == value || *end != 0 || v == 0 || v > UINT32_MAX) return out;
  out.ok = true;
  out.port = static_cast<uint32_t>(v);
  return out;
}

int protocol_setting() {
  if (!g_chosen.load()) {
    standin_env env = read_standin_env(secure_getenv(kStandinEnv));
    if (env.set && env.ok) return NETLINK_USERSOCK;
  }
  return g_protocol.load();
}
uint32_t peer_setting() {
  if (!g_chosen.load()) {
    standin_env env = read_standin_env(secure_getenv(kStandinEnv));
    if (env.set && env.ok) return env.port;
  }
  return g_peer.load();
}

}  // namespace zvrt::gnl

using namespace zvrt::gnl;

extern "C" {

ZVRT_API void zvrt_genetlink_set_protocol(int protocol) {
  if (protocol != NETLINK_GENERIC && protocol != NETLINK_USERSOCK && protocol != NETLINK_KOBJECT_UEVENT) {
    bugmsg("zvrt_genetlink_set_protocol: protocol %d is neither NETLINK_GENERIC nor a stand-in protocol", protocol);
    return;
  }
  g_protocol.store(protocol);
  g_chosen.store(true);
}

ZVRT_API void zvrt_genetlink_set_peer(uint32_t portid) {
  g_peer.store(portid);
  g_chosen.store(true);
}

ZVRT_API int genetlink_init(void) {
  thread_client *c = self();
  if (c->nl != nullptr) return 0;
  const char *env_value = g_chosen.load() ? nullptr : secure_getenv(kStandinEnv);
  if (env_value != nullptr && !read_standin_env(env_value).ok)
    errmsg("genetlink_init: %s=\"%.40s\" is no netlink port, ignored", kStandinEnv, env_value);
  int protocol = protocol_setting();
  mnl_socket *nl = mnl_socket_open2(protocol, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (nl == nullptr) {
    syserror("genetlink_init: socket(AF_NETLINK, %d) failed", protocol);
    return -1;
  }
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    syserror("genetlink_init: bind failed");
    mnl_socket_close(nl);
    return -1;
  }
  auto *poll = static_cast<uv_poll_t *>(zv_calloc(1, sizeof(uv_poll_t)));
  auto *rbuf = static_cast<unsigned char *>(zv_malloc(kRecvSize));
  if (poll == nullptr || rbuf == nullptr) {
    zv_free(poll);
    zv_free(rbuf);
    mnl_socket_close(nl);
    return -1;
  }
  auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
  int rc = loop != nullptr ? uv_poll_init(loop, poll, mnl_socket_get_fd(nl)) : UV_EMFILE;
  if (rc == 0) {
    poll->data = c;
    rc = uv_poll_start(poll, UV_READABLE, on_readable);
    if (rc != 0) {
      errmsg("genetlink_init: uv_poll_start: %s", uv_strerror(rc));
      uv_close(reinterpret_cast<uv_handle_t *>(poll), poll_closed);
      zv_free(rbuf);
      mnl_socket_close(nl);
      return -1;
    }
  } else {
    errmsg("genetlink_init: uv_poll_init: %s", uv_strerror(rc));
    zv_free(poll);
    zv_free(rbuf);
    mnl_socket_close(nl);
    return -1;
  }
  c->nl = nl;
  c->poll = poll;
  c->rbuf = rbuf;
  c->portid = mnl_socket_get_portid(nl);
  c->protocol = protocol;
  c->peer = protocol == NETLINK_GENERIC ? 0 : peer_setting();
  return 0;
}

ZVRT_API int genetlink_send_request(struct nlmsghdr *msg, const char *label) {
  thread_client *c = self();
  const char *name = label != nullptr && label[0] != 0 ? label : "request";
  if (c->nl == nullptr) {
    bugmsg("genetlink_send_request: %s: genetlink_init() not called", name);
    return -1;
  }
  if (msg == nullptr || msg->nlmsg_len < NLMSG_HDRLEN || msg->nlmsg_len > kRecvSize) {
    bugmsg("genetlink_send_request: %s: bad message length", name);
    return -1;
  }
  msg->nlmsg_seq = ++c->seq;
  msg->nlmsg_pid = c->portid;
  note_label(c, msg->nlmsg_seq, name);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = c->peer;
  ssize_t sent;
  do {
    sent = sendto(mnl_socket_get_fd(c->nl), msg, msg->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    syserror("genetlink_send_request: %s: send failed", name);
    return -1;
  }
  return 0;
}

ZVRT_API void zvrt_genetlink_close(void) {
  close_client(self());
}

}  // extern "C"
