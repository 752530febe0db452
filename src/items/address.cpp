// The two address forms: pcpaddr (16 bytes as on the wire, IPv4 as
// ::ffff:a.b.c.d) and the runtime's inaddr, and their text.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "items/item.h"

bool pcpaddr_is_v4mapped(const pcpaddr *a) {
  for (int i = 0; i < 10; ++i)
    if (a->b[i] != 0) return false;
  return a->b[10] == 0xFF && a->b[11] == 0xFF;
}

bool pcpaddr_equal(const pcpaddr *a, const pcpaddr *b) {
  return std::memcmp(a->b, b->b, sizeof a->b) == 0;
}

void pcpaddr_set_unspecified(int family, pcpaddr *out) {
  std::memset(out->b, 0, sizeof out->b);
  if (family == AF_INET) out->b[10] = out->b[11] = 0xFF;
}

int inaddr2pcpaddr(int family, const inaddr *in, pcpaddr *out) {
  std::memset(out->b, 0, sizeof out->b);
  if (in == nullptr) {
    if (family == AF_INET) out->b[10] = out->b[11] = 0xFF;
    return 0;
  }
  if (in->family != family) return -1;
  if (family == AF_INET) {
    out->b[10] = out->b[11] = 0xFF;
    uint32_t net = htonl(in->a.ip4);
    std::memcpy(out->b + 12, &net, 4);
    return 0;
  }
  std::memcpy(out->b, in->a.ip6, 16);
  return 0;
}

void pcpaddr2inaddr(const pcpaddr *in, inaddr *out) {
  std::memset(out, 0, sizeof *out);
  if (pcpaddr_is_v4mapped(in)) {
    uint32_t net;
    std::memcpy(&net, in->b + 12, 4);
    out->family = AF_INET;
    out->a.ip4 = ntohl(net);
    return;
  }
  out->family = AF_INET6;
  std::memcpy(out->a.ip6, in->b, 16);
}

const char *pcpaddr2str(const pcpaddr *addr) {
  char *buf = pcpc_textring_next();
  const char *text;
  if (pcpaddr_is_v4mapped(addr)) {
    uint32_t net;
    std::memcpy(&net, addr->b + 12, 4);
    text = csock_addr2str(ntohl(net), 0);
  } else {
    text = csock_addr2str6(addr->b, 0);
  }
  std::snprintf(buf, PCPC_TEXTRING_SIZE, "[%s]", text);
  return buf;
}

// The process-wide ring of seven text buffers shared by the address and
// result-code texts. Only its rotation is locked: a text is valid until
// six further uses of the ring, by any thread.
namespace {

char ring[PCPC_TEXTRING_COUNT][PCPC_TEXTRING_SIZE];
unsigned current = 0;  // the buffer handed out last; guarded by csock_tmpbuf_lock

}  // namespace

char *pcpc_textring_next() {
  csock_tmpbuf_lock();
  current = (current + 1) % PCPC_TEXTRING_COUNT;
  char *buf = ring[current];
  csock_tmpbuf_unlock();
  return buf;
}
