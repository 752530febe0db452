// Dispatch of the messages a socket context receives from its server, by
// their common header.
#include <cstring>

#include "ctx/ctx.h"
#include "items/item.h"
#include "lifecycle/reactions.h"
#include "wire/codec.h"
#include "wire/cursor.h"

namespace {

struct header {
  uint8_t version;
  bool r_bit;
  uint8_t opcode;
  uint8_t result_code;
  uint32_t epoch;
};

//  RFC 6887 section 7.2, the common header of every message received:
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
// A request of the server has the same first byte and R = 0. False when
// the message is shorter than 24 bytes.
bool read_header(const uint8_t *msg, size_t len, header *h) {
  pcpc_rcursor r(msg, len);
  uint8_t op = 0;
  r.u8(&h->version);
  r.u8(&op);
  r.skip(1);
  r.u8(&h->result_code);
  r.skip(4);
  r.u32(&h->epoch);
  r.skip(12);
  h->r_bit = op & PCP_R_BIT;
  h->opcode = op & 0x7f;
  return r.ok();
}

// UNSUPP_VERSION: the server does not speak version 2; whatever the
// version and opcode of the answer, the items waiting for an answer end.
void unsupp_version(pcpc_ctx *ctx) {
  pcpc_walk_items(ctx, pcpc_item_unsupp_version, nullptr);
}

// Answers (ANNOUNCE included) shorter than the header, longer than 1100
// bytes or not a multiple of 4 bytes are not PCP answers and change
// nothing (RFC 6887 section 8.3).
bool answer_length_valid(size_t len) {
  return len >= PCPC_HEADER_LEN && len <= PCPC_MESSAGE_MAX && len % 4 == 0;
}

void announce(pcpc_ctx *ctx, const header &h) {
  if (h.result_code == PCP_RESULT_SUCCESS) pcpc_check_epoch(ctx, nullptr, h.epoch);
}

}  // namespace

pcpc_dispatch_action pcpc_dispatch(pcpc_ctx *ctx, const uint8_t *msg, size_t len) {
  header h;
  if (!read_header(msg, len, &h)) return PCPC_DISPATCH_DONE;
  if (!h.r_bit) return PCPC_DISPATCH_ANSWER_REQUEST;
  if (!answer_length_valid(len)) return PCPC_DISPATCH_DONE;
  if (h.result_code == PCP_RESULT_UNSUPP_VERSION) {
    unsupp_version(ctx);
    return PCPC_DISPATCH_DONE;
  }
  if (h.version != PCP_VERSION) return PCPC_DISPATCH_DONE;
  switch (h.opcode) {
    case PCP_OPCODE_ANNOUNCE:
      announce(ctx, h);
      break;
    case PCP_OPCODE_MAP:
      pcpc_answer_map(pcpc_item_list_head(ctx->transport), msg, len);
      break;
    case PCP_OPCODE_PEER:
      pcpc_answer_peer(pcpc_item_list_head(ctx->transport), msg, len);
      break;
    default:
      break;
  }
  return PCPC_DISPATCH_DONE;
}

// Nothing on the announcement port answers a request of ours: what
// arrives there is only ever an announcement, and one with an error code is
// none. (Anyone who can send from the server's address could otherwise end
// every waiting item with one UNSUPP_VERSION datagram.)
void pcpc_dispatch_mcast(pcpc_ctx *ctx, const uint8_t *msg, size_t len) {
  header h;
  if (!read_header(msg, len, &h)) return;
  if (h.version != PCP_VERSION || !h.r_bit || h.opcode != PCP_OPCODE_ANNOUNCE) return;
  if (!answer_length_valid(len)) return;
  announce(ctx, h);
}

int pcpc_encode_unsupp_opcode(const uint8_t *msg, size_t len, uint8_t *out) {
  if (len < PCPC_HEADER_LEN) return -1;
  std::memcpy(out, msg, len);
  out[1] |= PCP_R_BIT;
  out[3] = PCP_RESULT_UNSUPP_OPCODE;
  return int(len);
}
