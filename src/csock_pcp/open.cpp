// Attaching a listening socket: the checks, the record and the items of
// the families the socket takes.
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/state.h"
#include "csock_pcp/attachment.h"

namespace {

constexpr const char *kFn = "pcpcsock_open_incoming";

// A 4-byte socket option; false when it can't be read.
bool read_option(csock *sk, int level, int option, int *value) {
  int v = 0;
  socklen_t len = sizeof v;
  if (csock_getsockopt(sk, level, option, &v, &len) != 0 || len != sizeof v) return false;
  *value = v;
  return true;
}

// Frees a record that is on no list and no socket yet.
void discard(pcpcsock_attachment *att) {
  zv_free(att->desc);
  zv_free(att);
}

// Creates the family's item; false when that failed (logged).
bool create(pcpcsock_attachment *att, int family, const char *name) {
  switch (pcpcsock_create_item(att, family)) {
    case PCPCSOCK_CREATED:
    case PCPCSOCK_NO_CONTEXT:
      return true;
    case PCPCSOCK_ALLOC_FAILED:
      errmsg("%s: %s: pcpc_map_alloc failed", kFn, name);
      return false;
    case PCPCSOCK_DESC_FAILED:
      errmsg("%s: %s: description not copied", kFn, name);
      return false;
  }
  return false;
}

void append(pcpcsock_attachment *att) {
  libpcp_state *st = libpcp_get_state();
  pcpcsock_attachment **tail = &st->csock_list;
  while (*tail != nullptr) tail = &(*tail)->next;
  att->next = nullptr;
  *tail = att;
  att->listed = 1;
}

}  // namespace

int pcpcsock_open_incoming(csock *sk, const char *desc, uint32_t cfgflags, uint16_t extport,
                           pcpcsock_status_cb status_cb, pcpcsock_changed_cb changed_cb) {
  pcpcsock_debug_handle();
  const char *name = csock_getsockname(sk);
  if (!libpcp_init_called()) {
    bugmsg("%s: %s: you need to call libpcp_init()", kFn, name);
    return -1;
  }
  if (status_cb == nullptr || changed_cb == nullptr) {
    bugmsg("%s: %s: callback missing", kFn, name);
    return -1;
  }
  if (pcpcsock_lookup(sk) != nullptr) {
    errmsg("%s: %s: already attached", kFn, name);
    return 0;
  }
  csock_sockaddr bound{};
  inaddr address{};
  uint16_t port = 0;
  if (csock_get_sockaddr(sk, &bound) != 0 || csock_sockaddr_get(&bound, &address, &port) != 0) {
    errmsg("%s: %s: wrong family", kFn, name);
    return -1;
  }
  if (csock_sockaddr_is_local(&bound)) {
    errmsg("%s: %s: is local address", kFn, name);
    return -1;
  }
  int protocol = 0, type = 0;
  if (!read_option(sk, SOL_SOCKET, SO_PROTOCOL, &protocol)) {
    errmsg("%s: %s: can't get protocol", kFn, name);
    return -2;
  }
  if (!read_option(sk, SOL_SOCKET, SO_TYPE, &type)) {
    errmsg("%s: %s: can't get type", kFn, name);
    return -2;
  }
  // A raw socket's address carries its protocol where the port would be;
  // its mapping covers every port.
  if (type == SOCK_RAW) port = 0;

  auto *att = static_cast<pcpcsock_attachment *>(zv_calloc(1, sizeof(pcpcsock_attachment)));
  if (att == nullptr) {
    syserror("%s: %s: malloc failed", kFn, name);
    return -3;
  }
  att->sock = sk;
  att->desc = zv_strdup(desc != nullptr ? desc : "");
  if (att->desc == nullptr) {
    syserror("%s: %s: strdup failed", kFn, name);
    discard(att);
    return -3;
  }
  att->protocol = static_cast<uint32_t>(protocol);
  att->extport = extport;
  att->cfgflags = cfgflags;
  att->port = port;
  for (uint32_t &word : att->nonce_v4) word = utillib_random();
  for (uint32_t &word : att->nonce_v6) word = utillib_random();
  att->status_cb = status_cb;
  att->changed_cb = changed_cb;
  if (csock_push_closecb(sk, pcpcsock_socket_closed, att) != 0) {
    errmsg("%s: %s: csock_push_closecb failed", kFn, name);
    discard(att);
    return -3;
  }
  if (csock_set_userdata(sk, kPcpcsockKey, att) != 0) {
    errmsg("%s: %s: csock_set_userdata failed", kFn, name);
    csock_pop_closecb(sk, pcpcsock_socket_closed, att);
    discard(att);
    return -3;
  }

  // The families the socket takes: its own; an IPv6 socket on the any
  // address takes IPv4 too unless it is IPv6 only (a raw one always is).
  const int family = csock_sockaddr_get_realfamily(&bound);
  bool ok = true;
  bool v6only = false;
  if (family == AF_INET6) {
    att->flags |= PCPCSOCK_WANT_V6;
    ok = create(att, AF_INET6, name);
    if (ok && csock_inaddr_is_any(&address)) {
      // IPV6_V6ONLY has no say over a raw socket, which never sees IPv4.
      int value = type == SOCK_RAW ? 1 : 0;
      if (type != SOCK_RAW && !read_option(sk, IPPROTO_IPV6, IPV6_V6ONLY, &value)) value = 0;
      if (value == 0) {
        att->flags |= PCPCSOCK_WANT_V4;
        ok = create(att, AF_INET, name);
      } else {
        v6only = true;
      }
    }
  } else {
    att->flags |= PCPCSOCK_WANT_V4;
    ok = create(att, AF_INET, name);
  }
  if (!ok) {
    // Undone as if the socket had closed: an item made before is deleted
    // and frees the record when it is gone, else the record goes now.
    csock_pop_closecb(sk, pcpcsock_socket_closed, att);
    pcpcsock_socket_closed(sk, att);
    return -3;
  }
  append(att);
  int debug = pcpcsock_debug_handle();
  if (debug_enabled(debug))
    dbgmsg(debug, "%s: %s: attached (%s%s%s)", kFn, name, att->item_v4 != nullptr ? "v4 item" : "",
           att->item_v4 != nullptr && att->item_v6 != nullptr ? ", " : "", att->item_v6 != nullptr ? "v6 item" : "");
  // An IPv6-only socket counts as attached with its item even when the
  // family has no context yet.
  if (v6only) return 0;
  return att->item_v4 != nullptr || att->item_v6 != nullptr ? 0 : 1;
}
