#include "answers.h"

#include <cstring>

#include "wire/codec.h"

namespace lifetest {

namespace {

void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

std::vector<uint8_t> Server::answer(const Request &req, uint8_t code, uint32_t lifetime, uint16_t eport,
                                    uint32_t eaddr) const {
  size_t len = req.opcode == PCP_OPCODE_PEER ? PCPC_PEER_LEN : PCPC_MAP_LEN;
  std::vector<uint8_t> msg(req.bytes.begin(), req.bytes.begin() + static_cast<long>(std::min(len, req.bytes.size())));
  msg.resize(len);
  msg[1] = static_cast<uint8_t>(req.opcode | PCP_R_BIT);
  msg[2] = 0;
  msg[3] = code;
  put32(&msg[4], lifetime);
  put32(&msg[8], epoch());
  std::memset(&msg[12], 0, 12);
  msg[42] = static_cast<uint8_t>(eport >> 8);
  msg[43] = static_cast<uint8_t>(eport);
  std::memset(&msg[44], 0, 16);
  msg[54] = 0xff;
  msg[55] = 0xff;
  put32(&msg[56], eaddr);
  return msg;
}

std::vector<uint8_t> Server::announce() const {
  std::vector<uint8_t> msg(PCPC_HEADER_LEN, 0);
  msg[0] = PCP_VERSION;
  msg[1] = PCP_OPCODE_ANNOUNCE | PCP_R_BIT;
  put32(&msg[8], epoch());
  return msg;
}

void Server::deliver(pcpc_ctx *ctx, const std::vector<uint8_t> &msg) {
  pcpc_dispatch(ctx, msg.data(), msg.size());
}

}  // namespace lifetest
