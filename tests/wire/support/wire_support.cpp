#include "wire/support/wire_support.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "udp/udp.h"

namespace zvwire {

namespace {
std::map<const pcpc_ctx *, FakeCtx *> &registry() {
  static thread_local std::map<const pcpc_ctx *, FakeCtx *> r;
  return r;
}
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
Calls *calls_of(pcpitem *item) {
  return static_cast<Calls *>(item->userdata);
}
}  // namespace

Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == '|' || c == '\n') continue;
    int v = nibble(c);
    if (v < 0) throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex");
  return out;
}

std::string to_hex(const Bytes &bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) s += (i % 4 == 0) ? " | " : " ";
    s += buf;
  }
  return s;
}

pcpaddr mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  pcpaddr p{};
  p.b[10] = p.b[11] = 0xff;
  p.b[12] = a;
  p.b[13] = b;
  p.b[14] = c;
  p.b[15] = d;
  return p;
}

inaddr in(const char *text) {
  inaddr a{};
  if (csock_str2inaddr(text, &a) != 0) throw std::invalid_argument(text);
  return a;
}

pcpaddr paddr(const char *text) {
  inaddr a = in(text);
  pcpaddr p{};
  inaddr2pcpaddr(a.family, &a, &p);
  return p;
}

void status_cb(pcpitem *item, pcpresult result) {
  if (Calls *c = calls_of(item)) {
    c->status++;
    c->last_status = result;
  }
}
void changed_cb(pcpitem *item) {
  if (Calls *c = calls_of(item)) c->changed++;
}
void deleted_cb(pcpitem *item, pcpresult result) {
  if (Calls *c = calls_of(item)) {
    c->deleted++;
    c->last_deleted = result;
  }
}

FakeCtx::FakeCtx(int family, const char *local, const char *server) {
  transport_.ops = &pcpc_udp_ops;
  inaddr s = in(server);
  csock_sockaddr_set_inaddr(&transport_.server_sa, &s, PCPC_SERVER_PORT);
  inaddr l = in(local);
  inaddr2pcpaddr(family, &l, &ctx_.local_addr);
  ctx_.family = family;
  ctx_.max_lifetime = 86400;
  ctx_.transport = &transport_;
  ctx_.send = &FakeCtx::send;
  registry()[&ctx_] = this;
}

FakeCtx::~FakeCtx() {
  while (pcpitem *item = transport_.items) pcpc_item_release(item);
  ctimer_free_internal(&ctx_.epoch_timer, 2);
  ctransmit_runtime_free(&transport_.reopen_rt);
  if (transport_.client_sock) csock_fastclose(transport_.client_sock);
  if (transport_.mcast_sock) csock_fastclose(transport_.mcast_sock);
  registry().erase(&ctx_);
}

int FakeCtx::send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len) {
  FakeCtx *self = registry().at(ctx);
  self->sent_.emplace_back(bytes, bytes + len);
  return self->send_result_;
}

void set_nonce_bytes(pcpitem *item, uint8_t base) {
  uint8_t b[12];
  for (int i = 0; i < 12; i++) b[i] = uint8_t(base + 0x11 + i);
  uint32_t words[3];  // through the accessor, which keeps the nonce index
  std::memcpy(words, b, sizeof words);
  pcpc_item_set_nonce(item, words[0], words[1], words[2]);
}

pcpitem *FakeCtx::map(Calls *calls, uint16_t iport, uint8_t nonce_base, uint32_t lifetime) {
  pcpitem *item = pcpc_map_alloc(&ctx_, 6, nullptr, iport, nullptr, 0, lifetime, 0, status_cb, changed_cb, deleted_cb);
  if (!item) throw std::runtime_error("pcpc_map_alloc failed");
  pcpc_item_set_userdata(item, calls);
  set_nonce_bytes(item, nonce_base);
  return item;
}

pcpitem *FakeCtx::peer(Calls *calls, const char *remote, uint16_t rport, uint16_t iport, uint8_t nonce_base) {
  inaddr r = in(remote);
  pcpitem *item =
      pcpc_peer_alloc(&ctx_, 17, nullptr, iport, nullptr, 0, &r, rport, 3600, 0, status_cb, changed_cb, deleted_cb);
  if (!item) throw std::runtime_error("pcpc_peer_alloc failed");
  pcpc_item_set_userdata(item, calls);
  set_nonce_bytes(item, nonce_base);
  return item;
}

size_t FakeCtx::item_count() const {
  size_t n = 0;
  for (const pcpitem *it = transport_.items; it; it = it->next) n++;
  return n;
}

Bytes option(uint8_t code, const Bytes &data) {
  Bytes o = {code, 0, uint8_t(data.size() >> 8), uint8_t(data.size())};
  o.insert(o.end(), data.begin(), data.end());
  while (o.size() % 4) o.push_back(0);
  return o;
}

namespace {
void put32(Bytes &b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
}  // namespace

Bytes answer_for(const Bytes &request, const Answer &a) {
  const bool peer = (request.at(1) & 0x7f) == 2;
  Bytes b(peer ? 80 : 60, 0);
  b[0] = a.version;
  b[1] = uint8_t(0x80 | (request.at(1) & 0x7f));
  b[3] = a.result;
  put32(b, 4, a.lifetime);
  put32(b, 8, a.epoch);
  std::memcpy(&b[24], &request.at(24), 18);  // nonce, protocol, reserved, internal port
  b[42] = uint8_t(a.eport >> 8);
  b[43] = uint8_t(a.eport);
  std::memcpy(&b[44], a.eaddr.b, 16);
  if (peer) std::memcpy(&b[60], &request.at(60), 20);  // remote peer port, reserved, address
  b.insert(b.end(), a.options.begin(), a.options.end());
  return b;
}

Bytes announce_answer(uint32_t epoch, uint8_t result, uint8_t version) {
  Bytes b(24, 0);
  b[0] = version;
  b[1] = 0x80;
  b[3] = result;
  put32(b, 8, epoch);
  return b;
}

}  // namespace zvwire
