// Arbitrary bytes as a message of the kernel family "pcp" through the
// reply handler, on a thread with an IPv4 and an IPv6 netlink context and
// a few items waiting for their answers: the attribute reading, the checks
// of the required attributes, the rebuilt PCP answer with its options, the
// answer operations and the epoch check of announcements.
//
// Input: the message with its numbers in little-endian order, so that the
// corpus means the same on every host: the header fields, the attribute
// lengths and types and the numeric attributes kept in host order
// (lifetime, result, epoch, interface number, unique id, port set size)
// are brought into the host's order before the handler sees them; ports
// stay as they are (network order). Its length field is kept when it is
// within the input (the netlink client delivers nothing else) and made the
// input's length otherwise.
// The items (MAP tcp 8080 with nonces 11.. and 21.., PEER udp 5060 to
// 198.51.100.20:5061 with nonce 41.., MAP of all protocols with prefix
// 120 and nonce 61.., all of 192.0.2.1; MAP tcp 443 of 2001:db8::1 with
// nonce 81..) are made anew for every input, so every input replays alone.
// No kernel is there: the commands the items send fail, which leaves them
// waiting.
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "netlink/nl.h"
#include "netlink/nl_attr.h"

namespace {

void on_status(pcpitem *, pcpresult) {}
void on_changed(pcpitem *) {}
void on_deleted(pcpitem *, pcpresult) {}
void on_ctx(pcpc_ctx *) {}

struct World {
  pcpc_ctx v4{};
  pcpc_ctx v6{};
  pcpc_transport *transport = nullptr;
};

void make_ctx(pcpc_ctx *ctx, int family, const char *local, pcpc_transport *transport) {
  inaddr a{};
  csock_str2inaddr(local, &a);
  inaddr2pcpaddr(family, &a, &ctx->local_addr);
  ctx->family = family;
  ctx->max_lifetime = 600;
  ctx->transport = transport;
}

World &world() {
  static World *w = [] {
    zvrt_clock_set_manual(1);
    auto *nw = new World;
    pcpc_nl_thread *nl = pcpc_nl_get_thread();
    if (nl == nullptr) std::abort();
    nl->family_info[0] = 0x2a;
    if (nl->transport == nullptr) {
      nl->transport = static_cast<pcpc_transport *>(zv_calloc(1, sizeof(pcpc_transport)));
      if (nl->transport == nullptr) std::abort();
      nl->transport->ops = &pcpc_nl_ops;
    }
    nw->transport = nl->transport;
    make_ctx(&nw->v4, 2, "192.0.2.1", nw->transport);
    make_ctx(&nw->v6, 10, "2001:db8::1", nw->transport);
    nw->transport->contexts = &nw->v4;
    nw->v4.next = &nw->v6;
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

void add_map(pcpc_ctx *ctx, uint8_t protocol, uint16_t port, uint8_t nonce, uint8_t prefixlen = 0) {
  pcpitem *item = pcpc_map_alloc(ctx, protocol, nullptr, port, nullptr, 0, 3600, 0, on_status, on_changed, on_deleted);
  if (!item) return;
  item->iprefixlen = prefixlen;
  set_nonce(item, nonce);
  pcpc_item_activate(item);
}

void reset(World &w) {
  while (pcpitem *item = w.transport->items) pcpc_item_release(item);
  for (pcpc_ctx *ctx : {&w.v4, &w.v6}) {
    ctimer_free_internal(&ctx->epoch_timer, 2);
    ctx->epoch_known = 0;
    ctx->server_epoch = 0;
    ctx->epoch_rxtime = 0;
    ctx->refresh_due = 0;
    ctx->retry_due = 0;
    ctx->epoch_item = nullptr;
    ctx->got_announce_cb = on_ctx;
    ctx->epoch_changed_cb = on_ctx;
  }
  add_map(&w.v4, 6, 8080, 0x11);
  add_map(&w.v4, 6, 8080, 0x21);
  inaddr remote{};
  csock_str2inaddr("198.51.100.20", &remote);
  if (pcpitem *peer = pcpc_peer_alloc(&w.v4, 17, nullptr, 5060, nullptr, 0, &remote, 5061, 3600, 0, on_status,
                                      on_changed, on_deleted)) {
    set_nonce(peer, 0x41);
    pcpc_item_activate(peer);
  }
  add_map(&w.v4, 0, 0, 0x61, 120);
  add_map(&w.v6, 6, 443, 0x81);
}

uint32_t le(const uint8_t *p, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
void host16(uint8_t *p) {
  const uint16_t v = uint16_t(le(p, 2));
  std::memcpy(p, &v, 2);
}
void host32(uint8_t *p) {
  const uint32_t v = le(p, 4);
  std::memcpy(p, &v, 4);
}

// Where a run of attributes sits: the message, a port set, the filters,
// one filter entry.
enum class level { message, port_set, filters, filter };

// Width of the number held in host order by attribute `type`; 0 for the
// others (bytes, ports in network order, flags, nests).
size_t host_width(level at, uint16_t type) {
  if (at == level::port_set) return type == LIBPCP_NL_PORTSET_SIZE ? 2 : 0;
  if (at != level::message) return 0;
  switch (type) {
    case LIBPCP_NL_ATTR_LIFETIME:
    case LIBPCP_NL_ATTR_EPOCH:
    case LIBPCP_NL_ATTR_UNIQID:
      return 4;
    case LIBPCP_NL_ATTR_IFACENR:
      return 2;
    default:
      return 0;
  }
}

// Attributes in [p, end) from little-endian to host order, their nests
// too.
void attrs_to_host(uint8_t *p, const uint8_t *end, level at) {
  while (end - p >= 4) {
    const uint16_t len = uint16_t(le(p, 2));
    const uint16_t type = uint16_t(le(p + 2, 2) & NLA_TYPE_MASK);
    host16(p);
    host16(p + 2);
    if (len < 4 || len > end - p) return;
    uint8_t *payload = p + 4;
    const size_t size = len - 4u;
    const size_t width = host_width(at, type);
    if (width == 4 && size == 4) host32(payload);
    if (width == 2 && size == 2) host16(payload);
    if (at == level::message && type == LIBPCP_NL_ATTR_PORT_SET)
      attrs_to_host(payload, payload + size, level::port_set);
    if (at == level::message && type == LIBPCP_NL_ATTR_FILTERS) attrs_to_host(payload, payload + size, level::filters);
    if (at == level::filters) attrs_to_host(payload, payload + size, level::filter);
    p += (len + 3u) & ~3u;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World &w = world();
  reset(w);
  // The handler is given a message header: at least its 16 bytes are
  // there, the length field says how much of the rest is the message.
  uint32_t len = size >= 4 ? le(data, 4) : 0;
  if (size < 4 || len > size) len = static_cast<uint32_t>(size);
  // Exactly the message (at least a header), so that a read past its
  // length is caught by the sanitizers.
  std::vector<uint8_t> msg(std::max<size_t>(len, sizeof(nlmsghdr)), 0);
  std::memcpy(msg.data(), data, std::min<size_t>(size, msg.size()));
  host16(msg.data() + 4);   // type
  host16(msg.data() + 6);   // flags
  host32(msg.data() + 8);   // sequence number
  host32(msg.data() + 12);  // port
  if (msg.size() > 20) attrs_to_host(msg.data() + 20, msg.data() + msg.size(), level::message);
  std::memcpy(msg.data(), &len, 4);
  int result = libpcp_nl_handle_pcp(reinterpret_cast<const nlmsghdr *>(msg.data()));
  if (result != 0 && result != -1) std::abort();
  zvrt_clock_advance(0);
  return 0;
}
