// Kernel replies and announcements of the family "pcp". A reply to a MAP
// or PEER command is rebuilt as the PCP answer of the same layout (RFC
// 6887 MAP and PEER responses, the reply's optional attributes as
// options) and handed to the same answer operations as a UDP answer;
// anything else is an announcement and runs the epoch check.
#include <cstring>

#include "items/item.h"
#include "netlink/nl.h"
#include "netlink/nl_msg.h"
#include "netlink/nl_reply.h"
#include "wire/codec.h"
#include "wire/cursor.h"

namespace {

constexpr size_t GENL_MSG_HEADER = 20;  // netlink header (16) and generic header (4)

size_t round4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// The fields every message carries.
struct standard_fields {
  uint8_t command;
  uint8_t result;
  uint32_t lifetime;
  uint32_t epoch;
};

// The MAP part of an answer: nonce, protocol, internal port, assigned
// external port and address, from attributes 5 to 9.
struct map_fields {
  uint8_t nonce[12];
  uint8_t protocol;
  uint8_t iport[2];
  uint8_t eport[2];
  uint8_t eaddr[16];
};

bool read_map_fields(const libpcp_nl_attrs *attrs, map_fields *f) {
  return libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_NONCE, f->nonce, sizeof f->nonce) &&
         libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_PROTOCOL, &f->protocol, sizeof f->protocol) &&
         libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_IPORT, f->iport, sizeof f->iport) &&
         libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_EPORT, f->eport, sizeof f->eport) &&
         libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_EADDR, f->eaddr, sizeof f->eaddr);
}

// The common answer header (RFC 6887 section 7.2): version 2, R bit and
// opcode, reserved, result code, lifetime, epoch time, 96 reserved bits.
void put_header(pcpc_wcursor &w, uint8_t opcode, const standard_fields &s) {
  w.u8(PCP_VERSION);
  w.u8(PCP_R_BIT | opcode);
  w.u8(0);
  w.u8(s.result);
  w.u32(s.lifetime);
  w.u32(s.epoch);
  w.zeros(12);
}

// MAP response data (RFC 6887 section 11.1), the start of PEER's too.
void put_map_data(pcpc_wcursor &w, const map_fields &f) {
  w.bytes(f.nonce, sizeof f.nonce);
  w.u8(f.protocol);
  w.zeros(3);
  w.bytes(f.iport, sizeof f.iport);
  w.bytes(f.eport, sizeof f.eport);
  w.bytes(f.eaddr, sizeof f.eaddr);
}

pcpitem *thread_items() {
  const pcpc_nl_thread *nl = pcpc_nl_get_thread();
  return nl != nullptr && nl->transport != nullptr ? pcpc_item_list_head(nl->transport) : nullptr;
}

int answer_map(const libpcp_nl_attrs *attrs, const standard_fields &s) {
  map_fields f;
  if (!read_map_fields(attrs, &f)) {
    errmsg("libpcp_nl_handle_pcp: map: missing attribute");
    return -1;
  }
  uint8_t answer[LIBPCP_NL_MSG_MAX];
  pcpc_wcursor w(answer, sizeof answer);
  put_header(w, PCP_OPCODE_MAP, s);
  put_map_data(w, f);
  uint8_t *end = libpcp_nl_reply_options(answer + w.pos(), answer + sizeof answer, attrs);
  pcpc_answer_map(thread_items(), answer, static_cast<size_t>(end - answer));
  return 0;
}

int answer_peer(const libpcp_nl_attrs *attrs, const standard_fields &s) {
  map_fields f;
  if (!read_map_fields(attrs, &f)) {
    errmsg("libpcp_nl_handle_pcp: peer: missing attribute (map)");
    return -1;
  }
  uint8_t rport[2], raddr[16];
  if (!libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_RPORT, rport, sizeof rport) ||
      !libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_RADDR, raddr, sizeof raddr)) {
    errmsg("libpcp_nl_handle_pcp: peer: missing attribute (peer)");
    return -1;
  }
  uint8_t answer[LIBPCP_NL_MSG_MAX];
  pcpc_wcursor w(answer, sizeof answer);
  put_header(w, PCP_OPCODE_PEER, s);
  put_map_data(w, f);
  // PEER response data after the MAP part (RFC 6887 section 12.1): remote
  // peer port, 16 reserved bits, remote peer address.
  w.bytes(rport, sizeof rport);
  w.zeros(2);
  w.bytes(raddr, sizeof raddr);
  uint8_t *end = libpcp_nl_reply_options(answer + w.pos(), answer + sizeof answer, attrs);
  pcpc_answer_peer(thread_items(), answer, static_cast<size_t>(end - answer));
  return 0;
}

}  // namespace

int libpcp_nl_handle_pcp(const nlmsghdr *nlh) {
  if (nlh == nullptr) return -1;
  uint32_t len;
  std::memcpy(&len, nlh, sizeof len);  // nlmsg_len: the whole message, header included
  if (len < GENL_MSG_HEADER) {
    errmsg("libpcp_nl_handle_pcp: msg too small");
    return -1;
  }
  const auto *bytes = reinterpret_cast<const uint8_t *>(nlh);
  standard_fields s{};
  s.command = bytes[16];

  // The family's own header, when it has one, sits before the attributes.
  const pcpc_nl_thread *nl = pcpc_nl_get_thread();
  const size_t famhdr = nl != nullptr ? round4(nl->family_info[2]) : 0;
  const size_t start = famhdr <= len - GENL_MSG_HEADER ? GENL_MSG_HEADER + famhdr : len;
  libpcp_nl_attrs attrs;
  if (libpcp_nl_read_attrs(bytes + start, len - start, LIBPCP_NL_ATTR_MAX, &attrs) != LIBPCP_NL_READ_OK ||
      !libpcp_nl_attr_get(&attrs, LIBPCP_NL_ATTR_RESULT, &s.result, sizeof s.result) ||
      !libpcp_nl_attr_get(&attrs, LIBPCP_NL_ATTR_EPOCH, &s.epoch, sizeof s.epoch) ||
      !libpcp_nl_attr_get(&attrs, LIBPCP_NL_ATTR_LIFETIME, &s.lifetime, sizeof s.lifetime)) {
    errmsg("libpcp_nl_handle_pcp: missing standard attributes");
    return -1;
  }
  pcpaddr address;
  if (!libpcp_nl_attr_get(&attrs, LIBPCP_NL_ATTR_ADDRESS, address.b, sizeof address.b)) {
    errmsg("libpcp_nl_handle_pcp: missing attribute");
    return -1;
  }
  switch (s.command) {
    case LIBPCP_NL_CMD_MAP:
      return answer_map(&attrs, s);
    case LIBPCP_NL_CMD_PEER:
      return answer_peer(&attrs, s);
    default:
      // An announcement; one with an error says nothing about the epoch.
      if (s.result == PCP_RESULT_SUCCESS) libpcp_nl_announcement(&address, s.epoch);
      return 0;
  }
}
