#include "pcp_types.h"

#include <array>
#include <charconv>
#include <string>

namespace pcpsim {

namespace {

constexpr std::array<std::string_view, 14> kResultNames = {
    "SUCCESS",       "UNSUPP_VERSION",          "NOT_AUTHORIZED",   "MALFORMED_REQUEST",      "UNSUPP_OPCODE",
    "UNSUPP_OPTION", "MALFORMED_OPTION",        "NETWORK_FAILURE",  "NO_RESOURCES",           "UNSUPP_PROTOCOL",
    "USER_EX_QUOTA", "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS",
};

// Texts for numbers without a name ("RESULT_77"), built once per number so
// the returned views stay valid.
class NumberedNames {
 public:
  explicit NumberedNames(const char *prefix) : prefix_(prefix) {}
  std::string_view get(uint8_t n) {
    std::string &t = texts_[n];
    if (t.empty()) t = prefix_ + std::to_string(n);
    return t;
  }

 private:
  std::string prefix_;
  std::array<std::string, 256> texts_;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_short_lifetime_error(uint8_t code) {
  return code == kNetworkFailure || code == kNoResources || code == kUserExQuota || code == kCannotProvideExternal;
}

uint32_t error_lifetime(uint8_t code) {
  return is_short_lifetime_error(code) ? kShortErrorLifetime : kLongErrorLifetime;
}

std::string_view opcode_name(uint8_t opcode) {
  switch (opcode) {
    case kOpAnnounce:
      return "ANNOUNCE";
    case kOpMap:
      return "MAP";
    case kOpPeer:
      return "PEER";
    default:
      static thread_local NumberedNames names("OPCODE_");
      return names.get(opcode);
  }
}

std::string_view result_name(uint8_t code) {
  if (code < kResultNames.size()) return kResultNames[code];
  static thread_local NumberedNames names("RESULT_");
  return names.get(code);
}

std::string_view option_name(uint8_t code) {
  switch (code) {
    case kOptThirdParty:
      return "THIRD_PARTY";
    case kOptPreferFailure:
      return "PREFER_FAILURE";
    case kOptFilter:
      return "FILTER";
    case kOptPrefixLength:
      return "PREFIXLEN";
    case kOptProxyErrorIgnored:
      return "PROXY_ERROR_IGNORED";
    case kOptUsedIfaceNr:
      return "USED_IFACENR";
    case kOptDescription:
      return "DESCRIPTION";
    case kOptPortSet:
      return "PORT_SET";
    default:
      static thread_local NumberedNames names("OPTION_");
      return names.get(code);
  }
}

std::string_view protocol_name(uint8_t protocol) {
  switch (protocol) {
    case 0:
      return "all";
    case 1:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 33:
      return "dccp";
    case 58:
      return "icmpv6";
    case 132:
      return "sctp";
    case 136:
      return "udplite";
    default:
      static thread_local NumberedNames names("proto ");
      return names.get(protocol);
  }
}

std::optional<uint8_t> parse_result_code(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
    if (value > 255) return std::nullopt;
    return static_cast<uint8_t>(value);
  }
  for (size_t i = 0; i < kResultNames.size(); ++i)
    if (iequals(text, kResultNames[i])) return static_cast<uint8_t>(i);
  return std::nullopt;
}

}  // namespace pcpsim
