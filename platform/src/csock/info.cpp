// What a socket tells about itself, and what its owner keeps on it: names,
// addresses, options, user data by key and the close-callback stack.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "csock/sock.h"
#include "mem/alloc.h"
#include "zvrt/log.h"

namespace zvrt {

namespace {

const char *kind_text(sock_kind kind) {
  switch (kind) {
    case sock_kind::dgram_client:
      return "udp client";
    case sock_kind::dgram_server:
      return "udp server";
    case sock_kind::stream_listener:
      return "stream server";
    case sock_kind::stream_conn:
      return "stream connection";
  }
  return "socket";
}

int local_sockaddr(csock *sk, csock_sockaddr *out) {
  std::memset(out, 0, sizeof *out);
  socklen_t len = sizeof *out;
  if (sk->fd < 0 || getsockname(sk->fd, &out->sa, &len) != 0) return -1;
  return 0;
}

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Process-wide; recursive so that a holder may format through helpers
// that take it too.
std::recursive_mutex &tmpbuf_mutex() {
  static auto *mu = new std::recursive_mutex;
  return *mu;
}

}  // namespace

void sock_default_name(csock *sk) {
  csock_sockaddr local;
  if (local_sockaddr(sk, &local) != 0) {
    std::snprintf(sk->name, sizeof sk->name, "%s", kind_text(sk->kind));
  } else if (local.sa.sa_family == AF_UNIX) {
    const auto *un = reinterpret_cast<const struct sockaddr_un *>(&local.ss);
    std::snprintf(sk->name, sizeof sk->name, "%s unix:%.60s", kind_text(sk->kind), un->sun_path);
  } else {
    std::snprintf(sk->name, sizeof sk->name, "%s %s", kind_text(sk->kind), csock_sockaddr2str(&local));
  }
}

}  // namespace zvrt

using zvrt::sock_checked;

extern "C" {

ZVRT_API void csock_describe(csock *sk, const char *text) {
  if (sock_checked("csock_describe", sk) == nullptr || text == nullptr) return;
  std::snprintf(sk->name, sizeof sk->name, "%s", text);
}

ZVRT_API const char *csock_getsockname(csock *sk) {
  if (sock_checked("csock_getsockname", sk) == nullptr) return "-";
  return sk->name;
}

ZVRT_API int csock_get_sockaddr(csock *sk, csock_sockaddr *out) {
  if (sock_checked("csock_get_sockaddr", sk) == nullptr || out == nullptr) return -1;
  return zvrt::local_sockaddr(sk, out);
}

ZVRT_API int csock_getsockinaddr(csock *sk, inaddr *addr, uint16_t *port) {
  if (sock_checked("csock_getsockinaddr", sk) == nullptr) return -1;
  csock_sockaddr local;
  if (zvrt::local_sockaddr(sk, &local) != 0) return -1;
  return csock_sockaddr_get(&local, addr, port);
}

ZVRT_API int csock_getsockaddr(csock *sk, struct in_addr *v4, struct in6_addr *v6) {
  if (sock_checked("csock_getsockaddr", sk) == nullptr) return -1;
  csock_sockaddr local;
  if (zvrt::local_sockaddr(sk, &local) != 0) return -1;
  int rc = 0;
  if (local.sa.sa_family == AF_INET) {
    if (v4 != nullptr) *v4 = local.in.sin_addr;
    if (v6 != nullptr) {
      // The IPv4 address in its IPv4-mapped form.
      std::memcpy(v6->s6_addr, zvrt::kMappedPrefix, 12);
      std::memcpy(v6->s6_addr + 12, &local.in.sin_addr, 4);
    }
  } else if (local.sa.sa_family == AF_INET6) {
    if (v6 != nullptr) *v6 = local.in6.sin6_addr;
    if (v4 != nullptr) {
      if (std::memcmp(local.in6.sin6_addr.s6_addr, zvrt::kMappedPrefix, 12) == 0) {
        std::memcpy(&v4->s_addr, local.in6.sin6_addr.s6_addr + 12, 4);
      } else {
        v4->s_addr = 0;
        rc = -1;
      }
    }
  } else {
    return -1;
  }
  return rc;
}

ZVRT_API int csock_getsockopt(csock *sk, int level, int option, void *value, socklen_t *len) {
  if (sock_checked("csock_getsockopt", sk) == nullptr || sk->fd < 0) return -1;
  return getsockopt(sk->fd, level, option, value, len) == 0 ? 0 : -1;
}

ZVRT_API void *csock_get_userdata(csock *sk, const char *key) {
  if (sock_checked("csock_get_userdata", sk) == nullptr || key == nullptr) return nullptr;
  for (zvrt::userdata_entry *u = sk->userdata; u != nullptr; u = u->next)
    if (std::strcmp(u->key, key) == 0) return u->data;
  return nullptr;
}

ZVRT_API int csock_set_userdata(csock *sk, const char *key, void *data) {
  if (sock_checked("csock_set_userdata", sk) == nullptr || key == nullptr) return -1;
  for (zvrt::userdata_entry *u = sk->userdata; u != nullptr; u = u->next) {
    if (std::strcmp(u->key, key) == 0) {
      u->data = data;
      return 0;
    }
  }
  size_t len = std::strlen(key);
  auto *u = static_cast<zvrt::userdata_entry *>(zvrt::alloc(sizeof(zvrt::userdata_entry) + len + 1, "csock", 0, false));
  if (u == nullptr) return -1;
  std::memcpy(u->key, key, len + 1);
  u->data = data;
  u->next = sk->userdata;
  sk->userdata = u;
  return 0;
}

ZVRT_API void csock_unset_userdata(csock *sk, const char *key) {
  if (sock_checked("csock_unset_userdata", sk) == nullptr || key == nullptr) return;
  for (zvrt::userdata_entry **p = &sk->userdata; *p != nullptr; p = &(*p)->next) {
    if (std::strcmp((*p)->key, key) == 0) {
      zvrt::userdata_entry *u = *p;
      *p = u->next;
      zvrt::release(u, "csock", 0);
      return;
    }
  }
}

ZVRT_API int csock_push_closecb(csock *sk, csock_closecb_fn fn, void *data) {
  if (sock_checked("csock_push_closecb", sk) == nullptr || fn == nullptr) return -1;
  auto *c = static_cast<zvrt::closecb_entry *>(zvrt::alloc(sizeof(zvrt::closecb_entry), "csock", 0, false));
  if (c == nullptr) return -1;
  c->fn = fn;
  c->data = data;
  c->next = sk->closecbs;
  sk->closecbs = c;
  return 0;
}

ZVRT_API void csock_pop_closecb(csock *sk, csock_closecb_fn fn, void *data) {
  if (sock_checked("csock_pop_closecb", sk) == nullptr) return;
  for (zvrt::closecb_entry **p = &sk->closecbs; *p != nullptr; p = &(*p)->next) {
    if ((*p)->fn == fn && (*p)->data == data) {
      zvrt::closecb_entry *c = *p;
      *p = c->next;
      zvrt::release(c, "csock", 0);
      return;
    }
  }
}

ZVRT_API const char *csock_reason2str(int reason) {
  zvrt::thread_rec *t = zvrt::self();
  char *buf = t->text_ring[t->text_next];
  t->text_next = (t->text_next + 1) % 8;
  if (reason == CSOCK_REASON_NONE)
    std::snprintf(buf, 64, "none");
  else if (reason == CSOCK_REASON_CLOSED)
    std::snprintf(buf, 64, "closed");
  else if (reason > CSOCK_REASON_ERROR && reason < CSOCK_REASON_ERROR + 0x100) {
    char text[64];
    std::snprintf(buf, 64, "error (%.50s)", strerror_r(reason - CSOCK_REASON_ERROR, text, sizeof text));
  } else
    std::snprintf(buf, 64, "reason 0x%x", static_cast<unsigned>(reason));
  return buf;
}

ZVRT_API void csock_tmpbuf_lock(void) {
  zvrt::tmpbuf_mutex().lock();
}

ZVRT_API void csock_tmpbuf_unlock(void) {
  zvrt::tmpbuf_mutex().unlock();
}

}  // extern "C"
