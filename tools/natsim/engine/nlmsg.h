// The generic-netlink family "pcp" as the router's NAT offers it: the
// controller's family lookup, the commands ANNOUNCE, MAP and PEER with
// their attributes, and the replies and announcements sent back.
//
// Layout of every message: netlink header (length, type, flags, sequence
// number, port; host order), generic-netlink header (command, version 1,
// reserved), then attributes each at a multiple of 4: length (2 bytes,
// 4 + payload), type (2 bytes, nested and byte-order flags masked off),
// payload, padding. Numbers are in host order except ports (network
// order); addresses are 16 bytes, IPv4 as ::ffff:a.b.c.d. The family has
// no header of its own.
//
// parse_message() never reads outside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pcpsim/engine/addr.h"

namespace natsim {

using pcpsim::Addr;
using pcpsim::Nonce;

// The netlink port a client looks for the stand-in at when nothing else
// is configured (one natsim per network namespace).
inline constexpr uint32_t kDefaultPort = 0x7a760001u;
inline constexpr uint16_t kFamilyId = 0x20;  // any type above the controller's
inline constexpr const char *kFamilyName = "pcp";
inline constexpr uint32_t kFamilyVersion = 1;
inline constexpr uint32_t kMaxAttr = 24;
inline constexpr const char *kGroupName = "pcpannounce";
inline constexpr uint32_t kGroupId = 1;  // multicast group number (1 to 32)

enum Command : uint8_t { kCmdAnnounce = 1, kCmdMap = 2, kCmdPeer = 3 };

enum Attr : uint16_t {
  kAttrLifetime = 1,
  kAttrAddress = 2,
  kAttrResult = 3,
  kAttrEpoch = 4,
  kAttrNonce = 5,
  kAttrProtocol = 6,
  kAttrIport = 7,
  kAttrEport = 8,
  kAttrEaddr = 9,
  kAttrRport = 10,
  kAttrRaddr = 11,
  kAttrIfacenr = 12,
  kAttrUseIfaceaddr = 13,
  kAttrPreferFailure = 14,
  kAttrThirdParty = 15,
  kAttrFilters = 16,
  kAttrDescription = 17,
  kAttrItemtype = 18,
  kAttrPortSet = 19,
  kAttrPrefixlen = 20,
  kAttrUniqid = 21,
  kAttrOnlyLocal = 22,
  kAttrIgnoreProxyErrors = 23,
  kAttrProxyErrorIgnored = 24,
};
enum PortSetMember : uint16_t { kPortSetSize = 1, kPortSetFirst = 2, kPortSetParity = 3 };
enum FilterMember : uint16_t { kFilterPrefixlen = 1, kFilterPort = 2, kFilterAddr = 3 };

// One entry of the filters nest. An entry holding only a prefix length of
// 0 clears the mapping's filters.
struct Filter {
  bool clear = false;
  uint8_t prefix_length = 0;  // stored form: IPv4 /n as 96 + n
  uint16_t port = 0;          // host order; 0: every port
  Addr addr{};
  bool operator==(const Filter &) const = default;
};

struct PortSet {
  uint16_t size = 0;
  uint16_t first = 0;  // first internal port, host order
  bool parity = false;
  bool operator==(const PortSet &) const = default;
};

// A command of the family, every field decoded; ports in host order.
struct Request {
  uint32_t seq = 0;
  uint32_t port = 0;  // the netlink header's port field
  uint16_t flags = 0;
  uint8_t command = 0;
  uint32_t lifetime = 0;
  Addr address{};  // the client's context address
  Nonce nonce{};
  uint8_t protocol = 0;
  uint16_t internal_port = 0;
  uint16_t suggested_port = 0;
  Addr suggested_addr{};
  uint16_t remote_port = 0;
  Addr remote_addr{};
  std::optional<uint16_t> ifacenr;
  bool use_ifaceaddr = false;
  bool prefer_failure = false;
  std::optional<Addr> third_party;
  bool has_filters = false;  // attribute 16 present (possibly empty)
  std::vector<Filter> filters;
  std::optional<std::string> description;
  std::optional<uint8_t> itemtype;
  std::optional<PortSet> port_set;
  std::optional<uint8_t> prefix_length;
  std::optional<uint32_t> uniqid;
  bool only_local = false;
  bool ignore_proxy_errors = false;
};

enum class MessageKind {
  kLookup,   // CTRL_CMD_GETFAMILY (family_name holds the name asked for)
  kCommand,  // a well-formed command of the family (request)
  kRefused,  // a message to answer with a netlink error (error, problem)
  kIgnored,  // nothing to answer (acknowledgements, noise)
};

struct Message {
  MessageKind kind = MessageKind::kIgnored;
  std::vector<uint8_t> header;  // the first 16 bytes (for the error answer)
  uint32_t seq = 0;
  uint32_t port = 0;
  uint16_t flags = 0;
  std::string family_name;
  Request request;
  int error = 0;        // negative errno for kRefused
  std::string problem;  // why, for the log
};

// The messages of one datagram, each exactly its own bytes; a length
// field below 16 or past the end ends the list.
std::vector<std::span<const uint8_t>> split_datagram(std::span<const uint8_t> datagram);

// One message (its length field equal to its size or less).
Message parse_message(std::span<const uint8_t> bytes);

// What a reply says; ports in host order.
struct Reply {
  uint8_t command = 0;
  uint32_t seq = 0;
  uint32_t port = 0;  // netlink header port field (the requester's)
  uint32_t lifetime = 0;
  Addr address{};
  uint8_t result = 0;
  uint32_t epoch = 0;
  // MAP and PEER:
  Nonce nonce{};
  uint8_t protocol = 0;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  Addr external_addr{};
  uint16_t remote_port = 0;  // PEER
  Addr remote_addr{};        // PEER
  std::optional<Addr> third_party;
  std::optional<PortSet> port_set;
  std::optional<uint8_t> prefix_length;
  bool proxy_error_ignored = false;
  std::optional<uint16_t> ifacenr;
};

std::vector<uint8_t> encode_reply(const Reply &r);
// An announcement (command 1, result 0) concerning `address`; with an
// unspecified address it concerns every context of that family.
std::vector<uint8_t> encode_announcement(const Addr &address, uint32_t epoch);
// NLMSG_ERROR carrying the request's header; error 0 acknowledges.
std::vector<uint8_t> encode_error(std::span<const uint8_t> request_header, int error);
// The controller's answer to a lookup of the family.
std::vector<uint8_t> encode_family(uint32_t seq, uint32_t port);

// Appends attribute `type` with `len` bytes of `data` to the message in `m`
// (its headers first) at the next multiple of 4, and sets the message's
// length: how the tests and fuzz targets write commands.
inline void append_attr(std::vector<uint8_t> &m, uint16_t type, const void *data, size_t len) {
  const size_t at = (m.size() + 3) & ~size_t{3};
  m.resize(at + 4 + len, 0);
  const uint16_t alen = static_cast<uint16_t>(4 + len);
  std::memcpy(m.data() + at, &alen, 2);
  std::memcpy(m.data() + at + 2, &type, 2);
  if (len) std::memcpy(m.data() + at + 4, data, len);
  const uint32_t total = static_cast<uint32_t>(m.size());
  std::memcpy(m.data(), &total, 4);
}

}  // namespace natsim
