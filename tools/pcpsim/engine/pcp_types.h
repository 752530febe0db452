// PCP constants (RFC 6887, RFC 7220, RFC 7753) and the private options of
// this system, with their names for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pcpsim {

inline constexpr uint8_t kPcpVersion = 2;
inline constexpr uint16_t kServerPort = 5351;
inline constexpr uint16_t kAnnouncePort = 5350;

// "All PCP messages are sent over UDP, with a maximum UDP payload length
// of 1100 octets." (RFC 6887 section 7)
inline constexpr size_t kMaxMessage = 1100;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kMapSize = kHeaderSize + 36;   // MAP data ends at 60
inline constexpr size_t kPeerSize = kHeaderSize + 56;  // PEER data ends at 80
inline constexpr size_t kOptionHeaderSize = 4;

enum Opcode : uint8_t {
  kOpAnnounce = 0,
  kOpMap = 1,
  kOpPeer = 2,
};

// RFC 6887 section 7.4.
enum ResultCode : uint8_t {
  kSuccess = 0,
  kUnsuppVersion = 1,
  kNotAuthorized = 2,
  kMalformedRequest = 3,
  kUnsuppOpcode = 4,
  kUnsuppOption = 5,
  kMalformedOption = 6,
  kNetworkFailure = 7,
  kNoResources = 8,
  kUnsuppProtocol = 9,
  kUserExQuota = 10,
  kCannotProvideExternal = 11,
  kAddressMismatch = 12,
  kExcessiveRemotePeers = 13,
};

enum OptionCode : uint8_t {
  kOptThirdParty = 1,     // RFC 6887 13.1
  kOptPreferFailure = 2,  // RFC 6887 13.2
  kOptFilter = 3,         // RFC 6887 13.3
  // Private, mandatory-to-process options of this system (96 to 127).
  kOptPrefixLength = 100,       // one byte: prefix length of the mapping
  kOptProxyErrorIgnored = 101,  // mark: an error was ignored on the way
  kOptUsedIfaceNr = 102,        // two bytes: interface number used
  kOptDescription = 128,        // RFC 7220
  kOptPortSet = 130,            // RFC 7753
};

// "Its most significant bit indicates if this option is mandatory (0) or
// optional (1) to process." (RFC 6887 section 7.3)
inline constexpr bool option_is_mandatory(uint8_t code) {
  return code < 128;
}

// Error lifetimes: how long a client should expect the same answer. Short
// lifetime errors (RFC 6887 7.4) get 30 s, long lifetime errors 30 min.
inline constexpr uint32_t kShortErrorLifetime = 30;
inline constexpr uint32_t kLongErrorLifetime = 1800;
bool is_short_lifetime_error(uint8_t code);
uint32_t error_lifetime(uint8_t code);

// Names as in the RFCs ("MAP", "SUCCESS", "THIRD_PARTY"); numbers without
// a name give "OPCODE_9", "RESULT_77", "OPTION_200".
std::string_view opcode_name(uint8_t opcode);
std::string_view result_name(uint8_t code);
std::string_view option_name(uint8_t code);
// "tcp", "udp", ... or "proto 99"; 0 is "all".
std::string_view protocol_name(uint8_t protocol);

// Result code from a number or an RFC name (case-insensitive).
std::optional<uint8_t> parse_result_code(std::string_view text);

}  // namespace pcpsim
