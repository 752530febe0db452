// Decoding of PCP messages, written from RFC 6887 (sections 7, 11, 12, 13,
// 14), RFC 7220 (DESCRIPTION) and RFC 7753 (PORT_SET).
//
// parse_request() is what the server applies to every datagram; it also
// serves tests that want to see every field and option of an encoded
// request. parse_response() decodes what a server sends back. Neither
// ever reads outside the given bytes, whatever they hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "addr.h"
#include "pcp_types.h"

namespace pcpsim {

// One option as it is on the wire.
struct RawOption {
  size_t offset = 0;  // of the option's 4-byte header in the message
  uint8_t code = 0;
  uint8_t reserved = 0;
  uint16_t length = 0;  // "Option Length": data bytes, without header and padding
  std::vector<uint8_t> data;
  bool padding_zero = true;  // the padding bytes after the data are all 0
};

// FILTER data (RFC 6887 13.3).
struct FilterOption {
  uint8_t reserved = 0;
  uint8_t prefix_length = 0;  // 0 removes every filter of the mapping
  uint16_t remote_peer_port = 0;
  Addr remote_peer_addr{};
  bool operator==(const FilterOption &) const = default;
};

// PORT_SET data (RFC 7753).
struct PortSetOption {
  uint16_t size = 0;
  uint16_t first_internal_port = 0;
  uint8_t flags = 0;  // 7 reserved bits and the parity bit (bit 0)
  bool parity() const { return (flags & 1) != 0; }
  bool operator==(const PortSetOption &) const = default;
};

// The options of a message, each also decoded by code. For codes that may
// appear once, the first occurrence of the right length counts.
struct Options {
  std::vector<RawOption> all;  // every option, in message order
  std::optional<Addr> third_party;
  bool prefer_failure = false;
  std::vector<FilterOption> filters;  // every FILTER of the right length, in order
  std::optional<std::string> description;
  std::optional<PortSetOption> port_set;
  std::optional<uint8_t> prefix_length;  // option 100
  bool proxy_error_ignored = false;      // option 101
  std::optional<uint16_t> used_ifacenr;  // option 102, the two bytes read big-endian

  size_t count(uint8_t code) const;
};

// What a server does with a request.
enum class Verdict {
  kOk,     // well-formed: process it
  kDrop,   // silently dropped (RFC 6887 8.3)
  kError,  // answered with `result`
};

struct Request {
  size_t length = 0;  // of the whole datagram

  // Common request header (RFC 6887 7.1); valid when has_header.
  bool has_header = false;
  uint8_t version = 0;
  bool r_bit = false;
  uint8_t opcode = 0;
  uint16_t reserved = 0;
  uint32_t lifetime = 0;  // requested lifetime
  Addr client_addr{};     // PCP client's IP address

  // MAP (11.1) and PEER (12.1) data; valid when has_opcode_data.
  bool has_opcode_data = false;
  Nonce nonce{};
  uint8_t protocol = 0;
  std::array<uint8_t, 3> reserved_opcode{};  // bytes 37 to 39
  uint16_t internal_port = 0;
  uint16_t suggested_external_port = 0;
  Addr suggested_external_addr{};
  // PEER only.
  uint16_t remote_peer_port = 0;
  uint16_t reserved_peer = 0;  // bytes 62 to 63
  Addr remote_peer_addr{};

  size_t options_offset = 0;  // 24, 60 or 80
  Options options;

  Verdict verdict = Verdict::kOk;
  uint8_t result = kSuccess;  // the answer's result code when verdict is kError
  std::string problem;        // why it is dropped or refused; empty when kOk

  bool ok() const { return verdict == Verdict::kOk; }
};

Request parse_request(std::span<const uint8_t> message);

struct Response {
  size_t length = 0;

  // Common response header (RFC 6887 7.2); valid when has_header.
  bool has_header = false;
  uint8_t version = 0;
  bool r_bit = false;
  uint8_t opcode = 0;
  uint8_t reserved = 0;  // byte 2
  uint8_t result = 0;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  std::array<uint8_t, 12> reserved_tail{};  // bytes 12 to 23

  // MAP and PEER answer data; valid when has_opcode_data.
  bool has_opcode_data = false;
  Nonce nonce{};
  uint8_t protocol = 0;
  std::array<uint8_t, 3> reserved_opcode{};
  uint16_t internal_port = 0;
  uint16_t assigned_external_port = 0;
  Addr assigned_external_addr{};
  uint16_t remote_peer_port = 0;
  uint16_t reserved_peer = 0;
  Addr remote_peer_addr{};

  size_t options_offset = 0;
  Options options;

  // Empty when the message is complete for its opcode and every option
  // fits; otherwise what is missing (the fields before it are valid).
  std::string problem;
  bool complete() const { return problem.empty(); }
};

Response parse_response(std::span<const uint8_t> message);

// One-line descriptions for the log ("MAP lifetime 3600 nonce ... tcp
// 192.0.2.1:8080 suggested 0.0.0.0:0 THIRD_PARTY(...) ...").
std::string describe(const Request &r);
std::string describe(const Response &r);
// One option in the same style ("FILTER(198.51.100.0/120 port 0)").
std::string describe(const RawOption &o);
// A description text quoted for a terminal: printable ASCII and valid UTF-8
// as they are, other bytes as \xNN.
std::string quote_text(std::string_view bytes);
// The quoting of quote_text and of the JSON output: printable ASCII and
// valid UTF-8 as they are, quote and backslash escaped, any other byte as
// \u00NN (json) or \xNN.
std::string quote_bytes(std::string_view bytes, bool json);

}  // namespace pcpsim
