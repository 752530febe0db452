#include "pcp_encode.h"

#include <algorithm>

#include "wire.h"

namespace pcpsim {

namespace {

void write_options(Writer &w, const std::vector<OptionOut> &options) {
  for (const OptionOut &o : options) {
    w.u8(o.code);
    w.u8(0);
    w.u16(static_cast<uint16_t>(o.data.size()));
    w.bytes(o.data);
    w.pad4();
  }
}

}  // namespace

OptionOut third_party_option(const Addr &internal) {
  return {kOptThirdParty, {internal.begin(), internal.end()}};
}

OptionOut prefer_failure_option() {
  return {kOptPreferFailure, {}};
}

OptionOut filter_option(const FilterOption &f) {
  OptionOut o{kOptFilter, std::vector<uint8_t>(20, 0)};
  o.data[1] = f.prefix_length;
  put_u16(o.data, 2, f.remote_peer_port);
  std::copy(f.remote_peer_addr.begin(), f.remote_peer_addr.end(), o.data.begin() + 4);
  return o;
}

OptionOut description_option(std::string_view text) {
  return {kOptDescription, {text.begin(), text.end()}};
}

OptionOut port_set_option(const PortSetOption &p) {
  OptionOut o{kOptPortSet, std::vector<uint8_t>(5, 0)};
  put_u16(o.data, 0, p.size);
  put_u16(o.data, 2, p.first_internal_port);
  o.data[4] = p.flags & 1;
  return o;
}

OptionOut prefix_length_option(uint8_t length) {
  return {kOptPrefixLength, {length}};
}

OptionOut proxy_error_ignored_option() {
  return {kOptProxyErrorIgnored, {}};
}

OptionOut used_ifacenr_option(uint16_t ifacenr) {
  OptionOut o{kOptUsedIfaceNr, std::vector<uint8_t>(2, 0)};
  put_u16(o.data, 0, ifacenr);
  return o;
}

//   0      1      2      3
//  +------+-+-----+------+------+
//  | Ver=2|1|Opcd | Rsvd | Rslt |
//  +------+-+-----+------+------+
//  | Lifetime (32)              |
//  | Epoch Time (32)            |
//  | Reserved (96)              |
//  +----------------------------+
//  : MAP/PEER answer data       :   as the request's, with the assigned
//  : options                    :   external port and address
std::vector<uint8_t> encode_answer(const Answer &a) {
  Writer w;
  w.u8(kPcpVersion);
  w.u8(static_cast<uint8_t>(0x80 | (a.opcode & 0x7f)));
  w.u8(0);
  w.u8(a.result);
  w.u32(a.lifetime);
  w.u32(a.epoch);
  w.zeros(12);
  if (a.opcode == kOpMap || a.opcode == kOpPeer) {
    w.bytes(a.nonce);
    w.u8(a.protocol);
    w.zeros(3);
    w.u16(a.internal_port);
    w.u16(a.external_port);
    w.bytes(a.external_addr);
    if (a.opcode == kOpPeer) {
      w.u16(a.remote_peer_port);
      w.u16(0);
      w.bytes(a.remote_peer_addr);
    }
  }
  write_options(w, a.options);
  return w.take();
}

std::vector<uint8_t> encode_error(std::span<const uint8_t> request, uint8_t result, uint32_t lifetime, uint32_t epoch,
                                  bool parsed) {
  std::vector<uint8_t> out(request.begin(),
                           request.begin() + static_cast<std::ptrdiff_t>(std::min(request.size(), kMaxMessage)));
  if (out.size() < kHeaderSize) out.resize(kHeaderSize, 0);
  uint8_t opcode = request.size() >= 2 ? request[1] & 0x7f : 0;
  out[0] = kPcpVersion;
  out[1] = static_cast<uint8_t>(0x80 | opcode);
  out[2] = 0;
  out[3] = result;
  put_u32(out, 4, lifetime);
  put_u32(out, 8, epoch);
  if (parsed)
    for (size_t i = 12; i < kHeaderSize; ++i) out[i] = 0;
  return out;
}

std::vector<uint8_t> encode_unsupp_version(std::span<const uint8_t> request, uint32_t lifetime, uint32_t epoch) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  out[0] = kPcpVersion;
  out[1] = static_cast<uint8_t>(0x80 | (request.size() >= 2 ? request[1] & 0x7f : 0));
  out[3] = kUnsuppVersion;
  put_u32(out, 4, lifetime);
  put_u32(out, 8, epoch);
  if (request.size() >= kHeaderSize)
    for (size_t i = 12; i < kHeaderSize; ++i) out[i] = request[i];
  return out;
}

}  // namespace pcpsim
