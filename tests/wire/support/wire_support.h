// Helpers of the wire and udp tests: byte tables written as hex, contexts
// without sockets whose send records the requests, item callbacks that
// count, and answers built from a request the way a server builds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace zvwire {

using Bytes = std::vector<uint8_t>;

// "02 01 00 00 ..." (spaces and '|' ignored) to bytes.
Bytes hex(std::string_view text);
// Bytes to "02 01 00 00 ..." (for failure messages).
std::string to_hex(const Bytes &bytes);

// ::ffff:a.b.c.d and the inaddr forms of a text.
pcpaddr mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
inaddr in(const char *text);
pcpaddr paddr(const char *text);

// What the callbacks of an item saw (the item's userdata).
struct Calls {
  int status = 0;
  int changed = 0;
  int deleted = 0;
  pcpresult last_status = PCPRESULT_OK;
  pcpresult last_deleted = PCPRESULT_OK;
};
void status_cb(pcpitem *item, pcpresult result);
void changed_cb(pcpitem *item);
void deleted_cb(pcpitem *item, pcpresult result);

// A context of the socket kind without sockets: send records every
// request (and returns send_result). The destructor releases the items
// left in its list and the context's timers.
class FakeCtx {
 public:
  FakeCtx(int family, const char *local, const char *server);
  ~FakeCtx();
  FakeCtx(const FakeCtx &) = delete;
  FakeCtx &operator=(const FakeCtx &) = delete;

  pcpc_ctx *ctx() { return &ctx_; }
  pcpc_transport *transport() { return &transport_; }
  const std::vector<Bytes> &sent() const { return sent_; }
  void clear_sent() { sent_.clear(); }
  void set_send_result(int r) { send_result_ = r; }
  // The server's socket address (port 5351).
  csock_sockaddr server_sa() const { return transport_.server_sa; }

  // A MAP item (tcp, internal the context's own address, port iport) with
  // callbacks counting into calls and the nonce bytes 0x11, 0x12, ...
  // shifted by nonce_base.
  pcpitem *map(Calls *calls, uint16_t iport = 8080, uint8_t nonce_base = 0, uint32_t lifetime = 3600);
  pcpitem *peer(Calls *calls, const char *remote, uint16_t rport, uint16_t iport = 8080, uint8_t nonce_base = 0x40);
  // Items of the list.
  size_t item_count() const;

 private:
  static int send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len);
  pcpc_ctx ctx_{};
  pcpc_transport transport_{};
  std::vector<Bytes> sent_;
  int send_result_ = 0;
};

// Sets the item's nonce to the 12 bytes base+0x11 .. base+0x1c.
void set_nonce_bytes(pcpitem *item, uint8_t base);

// An option as a server writes it: header, data, zero padding.
Bytes option(uint8_t code, const Bytes &data);

// The answer to a MAP or PEER request (opcode taken from it): R bit,
// result, lifetime, epoch, the request's nonce, protocol, internal port
// (and remote endpoint), the assigned external port (host order) and
// address, then the options.
struct Answer {
  uint8_t version = 2;
  uint8_t result = 0;
  uint32_t lifetime = 3600;
  uint32_t epoch = 1000;
  uint16_t eport = 40000;
  pcpaddr eaddr = mapped(203, 0, 113, 7);
  Bytes options;
};
Bytes answer_for(const Bytes &request, const Answer &a);
// An ANNOUNCE answer (24 bytes).
Bytes announce_answer(uint32_t epoch, uint8_t result = 0, uint8_t version = 2);

}  // namespace zvwire
