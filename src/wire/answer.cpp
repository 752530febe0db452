// MAP and PEER answers: finding the item by nonce, protocol and internal
// port (PEER also by the remote endpoint), and applying what the server
// granted.
#include <arpa/inet.h>

#include <cstring>

#include "ctx/ctx.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "wire/codec.h"
#include "wire/cursor.h"

namespace {

//  RFC 6887 section 7.2, common response header:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Version = 2  |R|   Opcode    |   Reserved    |  Result Code  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      Lifetime (32 bits)                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     Epoch Time (32 bits)                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      Reserved (96 bits)                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  :             (optional) Opcode-specific response data          :
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  :             (optional) Options                                :
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// followed by the MAP (RFC 6887 section 11.1) or PEER (section 12.1)
// response data, which has the layout of the request data:
//  |                 Mapping Nonce (96 bits)                       |
//  |   Protocol    |          Reserved (24 bits)                   |
//  |        Internal Port          |    Assigned External Port     |
//  |            Assigned External IP Address (128 bits)            |
// and for PEER:
//  |       Remote Peer Port        |     Reserved (16 bits)        |
//  |               Remote Peer IP Address (128 bits)               |
struct answer {
  uint8_t result_code;
  uint32_t lifetime;
  uint32_t epoch;
  uint32_t nonce[3];  // as received
  uint8_t protocol;
  uint16_t iport;  // network order
  uint16_t eport;  // network order
  pcpaddr eaddr;
  uint16_t rport;  // network order, PEER only
  pcpaddr raddr;   // PEER only
};

bool read_answer(const uint8_t *msg, size_t len, bool peer, answer *a) {
  pcpc_rcursor r(msg, len);
  r.skip(3);
  r.u8(&a->result_code);
  r.u32(&a->lifetime);
  r.u32(&a->epoch);
  r.skip(12);
  r.bytes(a->nonce, sizeof a->nonce);
  r.u8(&a->protocol);
  r.skip(3);
  r.bytes(&a->iport, 2);
  r.bytes(&a->eport, 2);
  r.bytes(a->eaddr.b, 16);
  if (peer) {
    r.bytes(&a->rport, 2);
    r.skip(2);
    r.bytes(a->raddr.b, 16);
  }
  return r.ok();
}

bool matches(const pcpitem *item, const answer &a, bool peer) {
  if (item->opcode != uint32_t(peer ? PCPC_OPCODE_PEER : PCPC_OPCODE_MAP)) return false;
  if (item->protocol != a.protocol || (item->iport != a.iport && pcpc_item_wire_iport(item) != a.iport)) return false;
  if (std::memcmp(item->nonce, a.nonce, sizeof a.nonce) != 0) return false;
  if (peer && (pcpc_extra(item).rport != a.rport || !pcpaddr_equal(&pcpc_extra(item).raddr, &a.raddr))) return false;
  return true;
}

struct match_key {
  const answer *a;
  bool peer;
};

bool matches_key(const pcpitem *item, const void *arg) {
  const auto *k = static_cast<const match_key *>(arg);
  return matches(item, *k->a, k->peer);
}

// The first item in list order that the answer is for. The items of a
// transport's list are found through its nonce index; any other list is
// searched.
pcpitem *find_item(pcpitem *items, const answer &a, bool peer) {
  if (const pcpc_transport *transport = pcpc_item_list_of_head(items)) {
    const match_key k{&a, peer};
    return pcpc_item_list_find_nonce(transport, a.nonce, matches_key, &k);
  }
  for (pcpitem *it = items; it; it = it->next)
    if (matches(it, a, peer)) return it;
  return nullptr;
}

// Options 101 and 102, read in MAP and PEER answers.
void apply_common_options(pcpitem *item, const pcpc_answer_options &o, bool *changed) {
  if (o.proxy_error_ignored) {
    if (!item->proxy_error_ignored) *changed = true;
    item->proxy_error_ignored = 1;
  } else {
    if (item->proxy_error_ignored) *changed = true;
    item->proxy_error_ignored = 0;
  }
  if (o.used_ifacenr) {
    if (!(item->ifaceflags & PCPC_IFACE_USED_IFACENR) || item->used_ifacenr != o.used_ifacenr_value) *changed = true;
    item->used_ifacenr = o.used_ifacenr_value;
    item->ifaceflags |= PCPC_IFACE_USED_IFACENR;
  } else {
    item->ifaceflags &= uint8_t(~PCPC_IFACE_USED_IFACENR);  // alone no change
  }
}

// Options 130 and 100, read in MAP answers only.
void apply_map_options(pcpitem *item, const pcpc_answer_options &o, bool *changed) {
  // A set is only ever taken by an item that asked for one (port_set_fits),
  // so it has its extra record.
  if (pcpc_item_extra *x = item->extra; o.port_set && x != nullptr) {
    if (x->portset_got != o.portset_size || x->portset_first != o.portset_first ||
        x->portset_parity_got != o.portset_parity)
      *changed = true;
    x->portset_got = o.portset_size;
    x->portset_first = o.portset_first;
    x->portset_parity_got = o.portset_parity;
  } else if (x != nullptr) {
    if (x->portset_got || x->portset_first || x->portset_parity_got) *changed = true;
    x->portset_got = 0;
    x->portset_first = 0;
    x->portset_parity_got = 0;
  }
  if (o.prefixlen) {
    if (item->reply_prefixlen != o.prefixlen_value) *changed = true;
    item->reply_prefixlen = o.prefixlen_value;
  } else {
    if (item->reply_prefixlen) *changed = true;
    item->reply_prefixlen = 0;
  }
}

// A granted port set is held to the request: an item that asked for no
// set ignores one; a set of no ports, more ports than asked for, or one
// that runs past port 65535 (internally or externally) makes the answer
// malformed (false).
bool port_set_fits(const pcpitem *item, const answer &a, pcpc_answer_options *o) {
  if (!o->port_set) return true;
  if (pcpc_extra(item).portset_wanted == 0) {
    o->port_set = false;
    return true;
  }
  const uint32_t size = o->portset_size;
  if (size == 0 || size > pcpc_extra(item).portset_wanted) return false;
  return ntohs(o->portset_first) + size - 1 <= 65535 && ntohs(a.eport) + size - 1 <= 65535;
}

void apply_answer(pcpitem *items, const uint8_t *msg, size_t len, bool peer) {
  answer a{};
  if (!read_answer(msg, len, peer, &a)) return;
  pcpitem *item = find_item(items, a, peer);
  if (!item) return;
  pcpc_answer_options o{};
  pcpc_scan_answer_options(msg, len, peer ? PCPC_PEER_LEN : PCPC_MAP_LEN, &o);
  if (a.result_code == PCP_RESULT_SUCCESS && !peer && !port_set_fits(item, a, &o)) return;
  item->last_reply = uint32_t(ctimer_elapsedsecs());
  if (a.result_code != PCP_RESULT_SUCCESS) {
    pcpc_item_error_answer(item, a.result_code, a.lifetime);
    return;
  }
  if (pcpc_ctx *ctx = item->ctx) {
    // A late copy of an answer older than the one the item holds would
    // turn its state back (an old external port, a renewal timed from the
    // past): only the epoch check sees it.
    const bool older = pcpc_answer_is_older(ctx, item, a.epoch);
    if (older)
      pcpc_check_epoch_of_older(ctx, a.epoch);
    else
      pcpc_check_epoch(ctx, item, a.epoch);
    // The epoch check may call back into the caller (epoch_changed_cb,
    // got_announce_cb), which may end items: look the item up again.
    item = ctx->transport ? find_item(pcpc_item_list_head(ctx->transport), a, peer) : nullptr;
    if (!item) return;
    pcpc_answer_seen(ctx, item, a.epoch, older);
    if (older) return;
  }
  bool changed = false;
  if (!peer) apply_map_options(item, o, &changed);
  apply_common_options(item, o, &changed);
  if (item->eport != a.eport) changed = true;
  item->eport = a.eport;
  if (!pcpaddr_equal(&item->eaddr, &a.eaddr)) changed = true;
  item->eaddr = a.eaddr;
  pcpc_item_success(item, a.lifetime, changed ? 1 : 0);
}

}  // namespace

//  RFC 6887 section 7.3, each option of an answer; data padded to 32 bits:
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Option Code  |  Reserved     |       Option Length           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  :                       (optional) Data                         :
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// The data of the options read: PORT_SET (RFC 7753) port set size (16),
// first internal port (16), 7 reserved bits and the parity bit; option 100
// one byte, the prefix length; option 101 none; option 102 two bytes, the
// interface number.
void pcpc_scan_answer_options(const uint8_t *msg, size_t len, size_t offset, pcpc_answer_options *out) {
  *out = pcpc_answer_options{};
  if (offset > len) return;
  pcpc_rcursor r(msg + offset, len - offset);
  bool seen_port_set = false, seen_prefixlen = false, seen_used_ifacenr = false;
  while (r.left() >= 4) {
    uint8_t code = 0;
    uint16_t optlen = 0;
    r.u8(&code);
    r.skip(1);
    r.u16(&optlen);
    if (optlen > r.left()) break;
    pcpc_rcursor data = r.sub(optlen);
    switch (code) {
      case PCP_OPT_PORT_SET:
        if (!seen_port_set && optlen >= 5) {
          uint8_t flags = 0;
          data.u16(&out->portset_size);
          data.bytes(&out->portset_first, 2);
          data.u8(&flags);
          out->portset_parity = flags & 1;
          out->port_set = seen_port_set = true;
        }
        break;
      case PCP_OPT_PREFIXLEN:
        if (!seen_prefixlen && optlen >= 1) {
          data.u8(&out->prefixlen_value);
          out->prefixlen = seen_prefixlen = true;
        }
        break;
      case PCP_OPT_PROXY_ERROR_IGNORED:
        out->proxy_error_ignored = true;
        break;
      case PCP_OPT_USED_IFACENR:
        if (!seen_used_ifacenr && optlen >= 2) {
          data.bytes(&out->used_ifacenr_value, 2);
          out->used_ifacenr = seen_used_ifacenr = true;
        }
        break;
      default:
        break;
    }
    // Padding up to the next 32-bit boundary; missing padding at the very
    // end just ends the scan.
    const size_t pad = ((optlen + 3u) & ~3u) - optlen;
    if (!r.skip(pad)) break;
  }
}

void pcpc_answer_prefetch(const pcpc_ctx *ctx, const uint8_t *msg, size_t len, bool near) {
  if (len < PCPC_MAP_LEN || msg[0] != PCP_VERSION) return;
  if (msg[1] != (PCP_R_BIT | PCP_OPCODE_MAP) && msg[1] != (PCP_R_BIT | PCP_OPCODE_PEER)) return;
  uint32_t nonce[3];
  std::memcpy(nonce, msg + PCPC_HEADER_LEN, sizeof nonce);
  if (ctx->transport != nullptr) pcpc_item_list_prefetch_nonce(ctx->transport, nonce, near);
}

void pcpc_answer_map(pcpitem *items, const uint8_t *msg, size_t len) {
  if (len < PCPC_MAP_LEN) return;
  apply_answer(items, msg, len, false);
}

void pcpc_answer_peer(pcpitem *items, const uint8_t *msg, size_t len) {
  if (len < PCPC_PEER_LEN) return;
  apply_answer(items, msg, len, true);
}
