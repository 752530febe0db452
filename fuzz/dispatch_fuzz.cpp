// Arbitrary datagrams through the receive paths of a socket context that
// has a few items waiting for their answers: the source check, the
// dispatch, the answer operations with their option scan, the epoch check
// and the answers to server requests.
//
// Input: one control byte, then the datagram.
//   bit 0  the multicast socket receives it (else the client socket)
//   bit 1  it comes from another address than the server's
//   bit 2  the context knows an epoch (1000, received now)
//   bit 3  proxy mode
// The items (MAP tcp 8080 with nonces 11.. and 21.., PEER udp 5060 to
// 198.51.100.20:5061 with nonce 41.., MAP of all protocols with prefix
// 120 and nonce 61..) are made anew for every input, so every input
// replays alone.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "udp/udp.h"
#include "wire/codec.h"

namespace {

int fake_send(pcpc_ctx *, const uint8_t *, size_t) {
  return 0;
}
void on_status(pcpitem *, pcpresult) {}
void on_changed(pcpitem *) {}
void on_deleted(pcpitem *, pcpresult) {}
void on_ctx(pcpc_ctx *) {}

struct World {
  pcpc_ctx ctx{};
  pcpc_transport transport{};
  csock_sockaddr other{};
};

World &world() {
  static World *w = [] {
    auto *nw = new World;
    nw->transport.ops = &pcpc_udp_ops;
    inaddr server{};
    csock_str2inaddr("192.0.2.254", &server);
    csock_sockaddr_set_inaddr(&nw->transport.server_sa, &server, PCPC_SERVER_PORT);
    inaddr other{};
    csock_str2inaddr("192.0.2.99", &other);
    csock_sockaddr_set_inaddr(&nw->other, &other, PCPC_SERVER_PORT);
    inaddr local{};
    csock_str2inaddr("192.0.2.1", &local);
    inaddr2pcpaddr(AF_INET, &local, &nw->ctx.local_addr);
    nw->ctx.family = AF_INET;
    nw->ctx.max_lifetime = 600;
    nw->ctx.transport = &nw->transport;
    nw->ctx.send = fake_send;
    return nw;
  }();
  return *w;
}

void set_nonce(pcpitem *item, uint8_t base) {
  uint8_t b[12];
  for (int i = 0; i < 12; i++) b[i] = uint8_t(base + i);
  uint32_t words[3];  // through the accessor, which keeps the nonce index
  std::memcpy(words, b, sizeof words);
  pcpc_item_set_nonce(item, words[0], words[1], words[2]);
}

void add_map(World &w, uint8_t protocol, uint16_t port, uint8_t nonce) {
  pcpitem *item =
      pcpc_map_alloc(&w.ctx, protocol, nullptr, port, nullptr, 0, 3600, 0, on_status, on_changed, on_deleted);
  if (!item) return;
  set_nonce(item, nonce);
  pcpc_item_activate(item);
}

void reset(World &w, uint8_t control) {
  while (pcpitem *item = w.transport.items) pcpc_item_release(item);
  ctimer_free_internal(&w.ctx.epoch_timer, 2);
  w.ctx.epoch_known = 0;
  w.ctx.server_epoch = 0;
  w.ctx.epoch_rxtime = 0;
  w.ctx.refresh_due = 0;
  w.ctx.retry_due = 0;
  w.ctx.epoch_item = nullptr;
  w.ctx.proxy = (control & 8) ? 1 : 0;
  w.ctx.got_announce_cb = (control & 8) ? on_ctx : nullptr;
  w.ctx.epoch_changed_cb = (control & 8) ? on_ctx : nullptr;
  if (control & 4) {
    w.ctx.epoch_known = 1;
    w.ctx.server_epoch = 1000;
    w.ctx.epoch_rxtime = uint32_t(ctimer_elapsedsecs());
  }
  add_map(w, 6, 8080, 0x11);
  add_map(w, 6, 8080, 0x21);
  inaddr remote{};
  csock_str2inaddr("198.51.100.20", &remote);
  if (pcpitem *peer = pcpc_peer_alloc(&w.ctx, 17, nullptr, 5060, nullptr, 0, &remote, 5061, 3600, 0, on_status,
                                      on_changed, on_deleted)) {
    set_nonce(peer, 0x41);
    pcpc_item_activate(peer);
  }
  if (pcpitem *prefix = pcpc_map_alloc(&w.ctx, 0, nullptr, 0, nullptr, 0, 3600, 0, on_status, on_changed, on_deleted)) {
    prefix->iprefixlen = 120;
    set_nonce(prefix, 0x61);
    pcpc_item_activate(prefix);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  World &w = world();
  const uint8_t control = data[0];
  reset(w, control);
  csock_sockaddr from = (control & 2) ? w.other : w.transport.server_sa;
  // The receive batch's look-ahead sees the datagram first, far and near.
  pcpc_dgramahead(nullptr, &w.ctx, data + 1, size - 1, 0);
  pcpc_dgramahead(nullptr, &w.ctx, data + 1, size - 1, 1);
  if (control & 1)
    pcpc_mcastrcv(nullptr, &w.ctx, &from, data + 1, size - 1);
  else
    pcpc_dgramrcv(nullptr, &w.ctx, &from, data + 1, size - 1);
  // The option scan on its own, from every place an answer has options.
  pcpc_answer_options options;
  for (size_t offset : {size_t(0), size_t(PCPC_HEADER_LEN), size_t(PCPC_MAP_LEN), size_t(PCPC_PEER_LEN)})
    pcpc_scan_answer_options(data + 1, size - 1, offset, &options);
  return 0;
}
