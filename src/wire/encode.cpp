// Encoding of the client's requests: ANNOUNCE, MAP and PEER with their
// options.
#include <algorithm>

#include "items/item.h"
#include "wire/codec.h"
#include "wire/cursor.h"

namespace {

// Wire sizes of the options the client writes.
constexpr size_t OPT_HEADER_LEN = 4;
constexpr size_t THIRD_PARTY_LEN = 20;
constexpr size_t PREFER_FAILURE_LEN = 4;
constexpr size_t FILTER_LEN = 24;
constexpr size_t PORT_SET_LEN = 12;
constexpr size_t PREFIXLEN_LEN = 8;

size_t pad4(size_t n) {
  return (n + 3) & ~size_t(3);
}

//  RFC 6887 section 7.1, common request header:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Version = 2  |R|   Opcode    |         Reserved              |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 Requested Lifetime (32 bits)                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |            PCP Client's IP Address (128 bits)                 |
//  |                                                               |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  :             (optional) Opcode-specific information            :
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  :             (optional) PCP Options                            :
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
void put_header(pcpc_wcursor &w, uint8_t opcode, uint32_t lifetime, const pcpaddr &client) {
  w.u8(PCP_VERSION);
  w.u8(opcode & 0x7f);  // R = 0
  w.u16(0);
  w.u32(lifetime);
  w.bytes(client.b, sizeof client.b);
}

//  RFC 6887 section 11.1, MAP opcode request (PEER begins the same way):
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |                 Mapping Nonce (96 bits)                       |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |   Protocol    |          Reserved (24 bits)                   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |        Internal Port          |    Suggested External Port    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |           Suggested External IP Address (128 bits)            |
//  |                                                               |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// A deletion (lifetime 0) suggests port 0; otherwise the wanted endpoint
// until the server granted the mapping, then the assigned one. A mapping
// of all protocols carries internal port 0.
void put_map_data(pcpc_wcursor &w, const pcpitem *item, uint32_t lifetime) {
  const uint16_t suggested = lifetime == 0 ? 0 : pcpc_item_suggested_eport(item);
  const uint16_t iport = pcpc_item_wire_iport(item);
  w.bytes(item->nonce, sizeof item->nonce);
  w.u8(item->protocol);
  w.zeros(3);
  w.bytes(&iport, 2);
  w.bytes(&suggested, 2);
  w.bytes(lifetime == 0 ? pcpc_item_wanted_eaddr(item)->b : pcpc_item_suggested_eaddr(item)->b, 16);
}

//  RFC 6887 section 12.1, PEER opcode request, after the MAP fields:
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |       Remote Peer Port        |     Reserved (16 bits)        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |               Remote Peer IP Address (128 bits)               |
//  |                                                               |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
void put_peer_data(pcpc_wcursor &w, const pcpitem *item, uint32_t lifetime) {
  put_map_data(w, item, lifetime);
  w.bytes(&pcpc_extra(item).rport, 2);
  w.u16(0);
  w.bytes(pcpc_extra(item).raddr.b, 16);
}

//  RFC 6887 section 7.3, option header; data padded to 32 bits:
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Option Code  |  Reserved     |       Option Length           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  :                       (optional) Data                         :
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
void put_option_header(pcpc_wcursor &w, uint8_t code, uint16_t len) {
  w.u8(code);
  w.u8(0);
  w.u16(len);
}

//  RFC 6887 section 13.1, THIRD_PARTY:
//  | Option Code=1 |  Reserved     |   Option Length=16            |
//  |                Internal IP Address (128 bits)                 |
void put_third_party(pcpc_wcursor &w, const pcpaddr &iaddr) {
  put_option_header(w, PCP_OPT_THIRD_PARTY, 16);
  w.bytes(iaddr.b, 16);
}

//  RFC 6887 section 13.2, PREFER_FAILURE:
//  | Option Code=2 |  Reserved     |   Option Length=0             |
void put_prefer_failure(pcpc_wcursor &w) {
  put_option_header(w, PCP_OPT_PREFER_FAILURE, 0);
}

//  RFC 6887 section 13.3, FILTER (prefix length 0 removes all filters):
//  | Option Code=3 |  Reserved     |   Option Length=20            |
//  |    Reserved   | Prefix Length |      Remote Peer Port         |
//  |               Remote Peer IP address (128 bits)               |
void put_filter(pcpc_wcursor &w, uint8_t prefixlen, uint16_t port_net, const pcpaddr &addr) {
  put_option_header(w, PCP_OPT_FILTER, 20);
  w.u8(0);
  w.u8(prefixlen);
  w.bytes(&port_net, 2);
  w.bytes(addr.b, 16);
}

//  RFC 7220 section 4, DESCRIPTION (UTF-8 text, no terminator):
//  | Option Code=128 |  Reserved   |       Option Length           |
//  :                         Description                           :
void put_description(pcpc_wcursor &w, const char *text, size_t len) {
  put_option_header(w, PCP_OPT_DESCRIPTION, uint16_t(len));
  w.bytes(text, len);
  w.zeros(pad4(len) - len);
}

//  RFC 7753 section 4, PORT_SET (first internal port is the item's port):
//  | Option Code=130 |  Reserved   |       Option Length=5         |
//  |        Port Set Size          |    First Internal Port        |
//  |  Reserved   |P|
void put_port_set(pcpc_wcursor &w, const pcpitem *item) {
  put_option_header(w, PCP_OPT_PORT_SET, 5);
  const uint16_t iport = pcpc_item_wire_iport(item);
  w.u16(pcpc_extra(item).portset_wanted);
  w.bytes(&iport, 2);
  w.u8(pcpc_extra(item).portset_parity_wanted ? 1 : 0);
  w.zeros(3);
}

// Option 100, the internal prefix length in its stored form:
//  | Option Code=100 |  Reserved   |       Option Length=1         |
//  | Prefix Length |           padding (24 bits)                   |
void put_prefixlen(pcpc_wcursor &w, uint8_t prefixlen) {
  put_option_header(w, PCP_OPT_PREFIXLEN, 1);
  w.u8(prefixlen);
  w.zeros(3);
}

size_t count_filters(const pcpitem *item) {
  size_t n = 0;
  for (const pcpc_filter *f = pcpc_extra(item).filters; f; f = f->next) n++;
  return n;
}

// Length of text cut to at most max bytes without splitting a UTF-8
// sequence.
size_t cut_utf8(const char *text, size_t len, size_t max) {
  if (len <= max) return len;
  size_t cut = max;
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) cut--;
  return cut;
}

}  // namespace

int pcpc_encode_announce(const pcpc_ctx *ctx, uint8_t *buffer, size_t size) {
  pcpc_wcursor w(buffer, size);
  put_header(w, PCP_OPCODE_ANNOUNCE, 0, ctx->local_addr);
  return w.ok() ? int(w.pos()) : -1;
}

// Which options a request carries is decided first, with the sizes that
// RFC 6887's 1100-byte limit leaves: THIRD_PARTY, PREFER_FAILURE, PORT_SET
// and option 100 always fit; the filters take what is left, and the
// description is cut to the rest.
int pcpc_encode_request(pcpitem *item, uint32_t lifetime, uint8_t *buffer) {
  if (item->opcode != PCPC_OPCODE_MAP && item->opcode != PCPC_OPCODE_PEER) return -1;
  const pcpc_ctx *ctx = item->ctx;
  if (!ctx) {
    bugmsg("pcpc_encode_request: %s: ctx not set", pcpc_item_name(item));
    return -1;
  }
  const bool is_map = item->opcode == PCPC_OPCODE_MAP;

  const bool third_party = !pcpaddr_equal(&item->iaddr, &ctx->local_addr);
  const bool prefer_failure = lifetime != 0 && (item->cfgflags & PCPC_CFG_PREFER_FAILURE);
  const bool filter_rule = is_map && lifetime != 0 && item->filter_version_wanted != item->filter_version_installed;
  const bool clearing = filter_rule && item->filter_version_installed != 0;
  const size_t nfilters = filter_rule ? count_filters(item) : 0;
  const bool port_set = is_map && pcpc_extra(item).portset_wanted != 0;
  const bool prefixlen = is_map && item->iprefixlen != 0;
  const size_t desclen = pcpc_extra(item).desc ? pcpc_extra(item).desclen : 0;

  size_t room = PCPC_MESSAGE_MAX - (is_map ? PCPC_MAP_LEN : PCPC_PEER_LEN);
  room -= (third_party ? THIRD_PARTY_LEN : 0) + (prefer_failure ? PREFER_FAILURE_LEN : 0) +
          (port_set ? PORT_SET_LEN : 0) + (prefixlen ? PREFIXLEN_LEN : 0);
  const size_t filters_wanted = (clearing ? 1 : 0) + nfilters;
  const size_t filters_fit = std::min(filters_wanted, room / FILTER_LEN);
  room -= filters_fit * FILTER_LEN;
  size_t desc_out = desclen;
  if (desclen && OPT_HEADER_LEN + pad4(desclen) > room)
    desc_out = room > OPT_HEADER_LEN ? cut_utf8(pcpc_extra(item).desc, desclen, room - OPT_HEADER_LEN) : 0;
  if (filters_fit < filters_wanted || desc_out < desclen)
    errmsg("pcpc_encode_request: %s: request cut to %zu bytes: %zu of %zu filters, %zu of %zu description bytes",
           pcpc_item_name(item), size_t(PCPC_MESSAGE_MAX), filters_fit, filters_wanted, desc_out, desclen);

  pcpc_wcursor w(buffer, PCPC_MESSAGE_MAX);
  put_header(w, uint8_t(item->opcode), lifetime, ctx->local_addr);
  if (is_map)
    put_map_data(w, item, lifetime);
  else
    put_peer_data(w, item, lifetime);
  if (third_party) put_third_party(w, item->iaddr);
  if (prefer_failure) put_prefer_failure(w);
  if (filter_rule) {
    size_t left = filters_fit;
    if (clearing && left) {
      put_filter(w, 0, 0, pcpaddr{});
      left--;
    }
    for (const pcpc_filter *f = pcpc_extra(item).filters; f && left; f = f->next, left--)
      put_filter(w, f->prefixlen, f->port, f->addr);
    // A set that did not go out whole is not taken as sent: the next
    // request carries it again.
    if (filters_fit == filters_wanted && !(item->filter_version_installed == 0 && nfilters == 0))
      item->filter_version_sent = item->filter_version_wanted;
  }
  if (desc_out) put_description(w, pcpc_extra(item).desc, desc_out);
  if (port_set) put_port_set(w, item);
  if (prefixlen) put_prefixlen(w, item->iprefixlen);
  if (!w.ok()) {
    bugmsg("pcpc_encode_request: %s: request does not fit", pcpc_item_name(item));
    return -1;
  }
  return int(w.pos());
}
