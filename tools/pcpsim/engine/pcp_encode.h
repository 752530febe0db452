// Encoding of the server's answers (RFC 6887 sections 7.2, 8.3, 11, 12, 14)
// and of the options it puts into them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "addr.h"
#include "pcp_parse.h"
#include "pcp_types.h"

namespace pcpsim {

// An option to write: code and data; the header and padding are added.
struct OptionOut {
  uint8_t code = 0;
  std::vector<uint8_t> data;
};

OptionOut third_party_option(const Addr &internal);
OptionOut prefer_failure_option();
OptionOut filter_option(const FilterOption &f);
OptionOut description_option(std::string_view text);
OptionOut port_set_option(const PortSetOption &p);
OptionOut prefix_length_option(uint8_t length);
OptionOut proxy_error_ignored_option();
OptionOut used_ifacenr_option(uint16_t ifacenr);

// A success answer, or an ANNOUNCE answer (opcode 0: the header alone).
struct Answer {
  uint8_t opcode = kOpAnnounce;
  uint8_t result = kSuccess;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  // MAP and PEER.
  Nonce nonce{};
  uint8_t protocol = 0;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  Addr external_addr{};
  // PEER.
  uint16_t remote_peer_port = 0;
  Addr remote_peer_addr{};
  std::vector<OptionOut> options;
};

std::vector<uint8_t> encode_answer(const Answer &a);

// "Such an error response MUST consist of a complete copy of the request
// packet with the error code and other appropriate fields set in the
// header." (RFC 6887 7.3) The copy is cut to 1100 bytes. For a request that
// was not successfully parsed (`parsed` false) the reserved bytes 12 to 23
// keep the last 96 bits of the client's address, as RFC 6887 7.2 asks;
// otherwise they are 0.
std::vector<uint8_t> encode_error(std::span<const uint8_t> request, uint8_t result, uint32_t lifetime, uint32_t epoch,
                                  bool parsed);

// UNSUPP_VERSION for a request of another version: the 24-byte response
// header of version 2 (the only version served), opcode copied, with the
// last 96 bits of the client's address when the request had them.
std::vector<uint8_t> encode_unsupp_version(std::span<const uint8_t> request, uint32_t lifetime, uint32_t epoch);

}  // namespace pcpsim
