#include "pcp_parse.h"

#include <cstdio>

#include "wire.h"

namespace pcpsim {

namespace {

// Where the options start: after the common header and the opcode data.
//
//  Request (RFC 6887 7.1)                 Response (RFC 6887 7.2)
//   0      1      2      3                 0      1      2      3
//  +------+-+-----+------+------+         +------+-+-----+------+------+
//  | Ver=2|R|Opcd | Reserved    |         | Ver=2|R|Opcd | Rsvd | Rslt |
//  +------+-+-----+------+------+         +------+-+-----+------+------+
//  | Requested Lifetime (32)    |         | Lifetime (32)               |
//  +----------------------------+         +-----------------------------+
//  | PCP Client's IP Address    |         | Epoch Time (32)             |
//  |   (128)                    |         +-----------------------------+
//  |                            |         | Reserved (96)               |
//  +----------------------------+         +-----------------------------+
//  : Opcode-specific data       :         : Opcode-specific data        :
//  : PCP Options                :         : PCP Options                 :
size_t fixed_size(uint8_t opcode) {
  switch (opcode) {
    case kOpMap:
      return kMapSize;
    case kOpPeer:
      return kPeerSize;
    default:
      return kHeaderSize;
  }
}

bool known_opcode(uint8_t opcode) {
  return opcode == kOpAnnounce || opcode == kOpMap || opcode == kOpPeer;
}

//  MAP data (RFC 6887 11.1)               PEER data adds (RFC 6887 12.1)
//  +----------------------------+         +--------------+--------------+
//  | Mapping Nonce (96)         |         | Remote Port  | Reserved     |
//  +------+---------------------+         +--------------+--------------+
//  | Prot | Reserved (24)       |         | Remote Peer IP Address (128)|
//  +------+-------+-------------+         +-----------------------------+
//  | Int. Port    | Ext. Port   |
//  +--------------+-------------+
//  | External IP Address (128)  |
//  +----------------------------+
//
// Reads the opcode data into a request or an answer: the external port
// and address are the suggested ones of a request, the assigned ones of an
// answer. The message holds the fixed size of its opcode.
template <class Message>
void read_opcode_data(Reader &rd, Message &m, uint16_t &external_port, Addr &external_addr) {
  rd.bytes(m.nonce);
  rd.u8(m.protocol);
  rd.bytes(m.reserved_opcode);
  rd.u16(m.internal_port);
  rd.u16(external_port);
  rd.bytes(external_addr);
  if (m.opcode == kOpPeer) {
    rd.u16(m.remote_peer_port);
    rd.u16(m.reserved_peer);
    rd.bytes(m.remote_peer_addr);
  }
  m.has_opcode_data = true;
}

//   0      1      2      3
//  +------+------+------+------+
//  | Code | Rsvd | Option Length |
//  +------+------+---------------+
//  : data, padded to 4 octets    :
//
// Splits the option area; stops where an option's length runs past the end
// and says so in `problem`.
std::vector<RawOption> split_options(std::span<const uint8_t> msg, size_t from, std::string &problem) {
  std::vector<RawOption> out;
  size_t off = from;
  while (off < msg.size()) {
    Reader rd(msg.subspan(off));
    RawOption o;
    o.offset = off;
    if (!rd.u8(o.code) || !rd.u8(o.reserved) || !rd.u16(o.length)) {
      problem = "option header at offset " + std::to_string(off) + " is cut off";
      break;
    }
    if (!rd.bytes(o.length, o.data)) {
      problem = "option " + std::string(option_name(o.code)) + " at offset " + std::to_string(off) + ": length " +
                std::to_string(o.length) + " runs past the end";
      break;
    }
    size_t padded = (static_cast<size_t>(o.length) + 3) & ~size_t{3};
    size_t data_end = off + kOptionHeaderSize + o.length;
    size_t next = off + kOptionHeaderSize + padded;
    for (size_t i = data_end; i < next && i < msg.size(); ++i)
      if (msg[i] != 0) o.padding_zero = false;
    out.push_back(std::move(o));
    if (next > msg.size()) {
      problem = "padding of the option at offset " + std::to_string(off) + " runs past the end";
      break;
    }
    off = next;
  }
  return out;
}

bool read_addr(const std::vector<uint8_t> &data, size_t at, Addr &a) {
  if (data.size() < at + a.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) a[i] = data[at + i];
  return true;
}

// Fills the decoded fields from one option whose length is right for its
// code; an option of another length is only kept in `all`.
void decode_option(const RawOption &o, Options &opts) {
  const auto &d = o.data;
  switch (o.code) {
    case kOptThirdParty: {
      Addr a{};
      if (d.size() == 16 && read_addr(d, 0, a) && !opts.third_party) opts.third_party = a;
      break;
    }
    case kOptPreferFailure:
      if (d.empty()) opts.prefer_failure = true;
      break;
    case kOptFilter: {
      FilterOption f;
      if (d.size() != 20) break;
      f.reserved = d[0];
      f.prefix_length = d[1];
      f.remote_peer_port = static_cast<uint16_t>(d[2] << 8 | d[3]);
      read_addr(d, 4, f.remote_peer_addr);
      opts.filters.push_back(f);
      break;
    }
    case kOptPrefixLength:
      if (d.size() >= 1 && !opts.prefix_length) opts.prefix_length = d[0];
      break;
    case kOptProxyErrorIgnored:
      opts.proxy_error_ignored = true;
      break;
    case kOptUsedIfaceNr:
      if (d.size() >= 2 && !opts.used_ifacenr) opts.used_ifacenr = static_cast<uint16_t>(d[0] << 8 | d[1]);
      break;
    case kOptDescription:
      if (!opts.description) opts.description = std::string(d.begin(), d.end());
      break;
    case kOptPortSet:
      if (d.size() >= 5 && !opts.port_set) {
        PortSetOption p;
        p.size = static_cast<uint16_t>(d[0] << 8 | d[1]);
        p.first_internal_port = static_cast<uint16_t>(d[2] << 8 | d[3]);
        p.flags = d[4];
        opts.port_set = p;
      }
      break;
    default:
      break;
  }
}

// What a request option must look like. length -1: any.
struct RequestOptionRule {
  uint8_t code;
  bool in_announce, in_map, in_peer;
  int length;
  bool repeatable;
};

// PREFER_FAILURE is defined for MAP; RFC 6887 13.2 notes that PEER implies
// its meaning, so a PEER request that carries it is accepted as well.
constexpr RequestOptionRule kRequestOptions[] = {
    {kOptThirdParty, false, true, true, 16, false},  {kOptPreferFailure, false, true, true, 0, false},
    {kOptFilter, false, true, false, 20, true},      {kOptPrefixLength, false, true, false, 1, false},
    {kOptDescription, false, true, true, -1, false}, {kOptPortSet, false, true, false, 5, false},
};

const RequestOptionRule *find_rule(uint8_t code) {
  for (const auto &r : kRequestOptions)
    if (r.code == code) return &r;
  return nullptr;
}

bool rule_allows(const RequestOptionRule &r, uint8_t opcode) {
  switch (opcode) {
    case kOpAnnounce:
      return r.in_announce;
    case kOpMap:
      return r.in_map;
    case kOpPeer:
      return r.in_peer;
    default:
      return false;
  }
}

// Checks of an option's content; empty when it is acceptable.
std::string check_option_content(const RawOption &o) {
  const auto &d = o.data;
  switch (o.code) {
    case kOptFilter: {
      // "For IPv4 addresses ... valid prefix lengths are between 96 and 128
      // bits, inclusive ... For IPv6 addresses, valid prefix lengths are
      // between 0 and 128 bits, inclusive. Values outside those ranges
      // cause the PCP server to return the MALFORMED_OPTION result code."
      // Prefix length 0 removes all filters, whatever the address.
      uint8_t plen = d[1];
      Addr a{};
      read_addr(d, 4, a);
      if (plen == 0) return {};
      if (plen > 128) return "FILTER prefix length " + std::to_string(plen) + " is above 128";
      if (is_v4_mapped(a) && plen < 96)
        return "FILTER prefix length " + std::to_string(plen) + " is below 96 for an IPv4 address";
      return {};
    }
    case kOptPrefixLength:
      if (d[0] == 0 || d[0] > 128) return "PREFIXLEN " + std::to_string(d[0]) + " is not in 1 to 128";
      return {};
    case kOptPortSet: {
      uint16_t size = static_cast<uint16_t>(d[0] << 8 | d[1]);
      uint16_t first = static_cast<uint16_t>(d[2] << 8 | d[3]);
      if (size == 0) return "PORT_SET size 0";
      if (static_cast<uint32_t>(first) + size - 1 > 65535)
        return "PORT_SET of " + std::to_string(size) + " ports from " + std::to_string(first) + " passes 65535";
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

size_t Options::count(uint8_t code) const {
  size_t n = 0;
  for (const auto &o : all)
    if (o.code == code) ++n;
  return n;
}

// RFC 6887 8.3 and 7.3, in this order:
//  - shorter than two octets, or the R bit set: silently dropped;
//  - a version other than 2: UNSUPP_VERSION;
//  - shorter than the 24-octet header: silently dropped;
//  - longer than 1100 octets or not a multiple of 4: MALFORMED_REQUEST;
//  - an opcode other than ANNOUNCE, MAP and PEER: UNSUPP_OPCODE;
//  - too short for the opcode: MALFORMED_REQUEST;
//  - options, processed in order: a mandatory option that is unknown or
//    not defined for the opcode gives UNSUPP_OPTION; a wrong length, a
//    repeated single option, bad content or a length running past the end
//    give MALFORMED_OPTION. Unknown optional options are ignored.
// Every field the bytes hold is decoded, whatever the verdict.
Request parse_request(std::span<const uint8_t> msg) {
  Request r;
  r.length = msg.size();
  auto refuse = [&r](Verdict v, uint8_t code, std::string why) {
    if (r.verdict != Verdict::kOk) return;
    r.verdict = v;
    r.result = v == Verdict::kError ? code : static_cast<uint8_t>(kSuccess);
    r.problem = std::move(why);
  };

  if (msg.size() >= 1) r.version = msg[0];
  if (msg.size() >= 2) {
    r.r_bit = (msg[1] & 0x80) != 0;
    r.opcode = msg[1] & 0x7f;
  }
  Reader rd(msg);
  if (msg.size() >= kHeaderSize) {
    rd.skip(2);
    rd.u16(r.reserved);
    rd.u32(r.lifetime);
    rd.bytes(r.client_addr);
    r.has_header = true;
  }

  if (msg.size() < 2) refuse(Verdict::kDrop, 0, "shorter than 2 bytes");
  if (r.r_bit) refuse(Verdict::kDrop, 0, "R bit set (a response)");
  if (r.version != kPcpVersion) refuse(Verdict::kError, kUnsuppVersion, "version " + std::to_string(r.version));
  if (msg.size() < kHeaderSize) refuse(Verdict::kDrop, 0, "shorter than the 24-byte header");
  if (msg.size() > kMaxMessage) refuse(Verdict::kError, kMalformedRequest, "longer than 1100 bytes");
  if (msg.size() % 4 != 0) refuse(Verdict::kError, kMalformedRequest, "length not a multiple of 4");
  if (!known_opcode(r.opcode)) refuse(Verdict::kError, kUnsuppOpcode, "opcode " + std::to_string(r.opcode));
  if (!r.has_header || !known_opcode(r.opcode)) return r;

  size_t fixed = fixed_size(r.opcode);
  if (msg.size() < fixed) {
    refuse(Verdict::kError, kMalformedRequest,
           std::string(opcode_name(r.opcode)) + " shorter than " + std::to_string(fixed) + " bytes");
    return r;
  }
  if (r.opcode != kOpAnnounce) read_opcode_data(rd, r, r.suggested_external_port, r.suggested_external_addr);

  r.options_offset = fixed;
  std::string overrun;
  r.options.all = split_options(msg, fixed, overrun);
  std::vector<uint8_t> seen;
  for (const RawOption &o : r.options.all) {
    const std::string name(option_name(o.code));
    const std::string where = " at offset " + std::to_string(o.offset);
    const RequestOptionRule *rule = find_rule(o.code);
    bool repeated = false;
    for (uint8_t c : seen) repeated = repeated || c == o.code;
    seen.push_back(o.code);
    if (rule == nullptr || !rule_allows(*rule, r.opcode)) {
      if (option_is_mandatory(o.code)) {
        refuse(Verdict::kError, kUnsuppOption,
               rule == nullptr ? "option " + std::to_string(o.code) + " is not supported" + where
                               : name + " is not valid in " + std::string(opcode_name(r.opcode)) + where);
      }
      decode_option(o, r.options);
      continue;
    }
    if (rule->length >= 0 && o.length != rule->length) {
      refuse(Verdict::kError, kMalformedOption,
             name + where + ": length " + std::to_string(o.length) + ", expected " + std::to_string(rule->length));
      continue;
    }
    if (repeated && !rule->repeatable) refuse(Verdict::kError, kMalformedOption, name + " appears more than once");
    std::string content = check_option_content(o);
    if (!content.empty()) refuse(Verdict::kError, kMalformedOption, content + where);
    decode_option(o, r.options);
  }
  if (!overrun.empty()) refuse(Verdict::kError, kMalformedOption, overrun);
  return r;
}

Response parse_response(std::span<const uint8_t> msg) {
  Response r;
  r.length = msg.size();
  if (msg.size() >= 1) r.version = msg[0];
  if (msg.size() >= 2) {
    r.r_bit = (msg[1] & 0x80) != 0;
    r.opcode = msg[1] & 0x7f;
  }
  Reader rd(msg);
  if (msg.size() < kHeaderSize) {
    r.problem = "shorter than the 24-byte header";
    return r;
  }
  rd.skip(2);
  rd.u8(r.reserved);
  rd.u8(r.result);
  rd.u32(r.lifetime);
  rd.u32(r.epoch);
  rd.bytes(r.reserved_tail);
  r.has_header = true;
  if (!known_opcode(r.opcode)) {
    r.problem = "unknown opcode " + std::to_string(r.opcode);
    return r;
  }
  size_t fixed = fixed_size(r.opcode);
  if (msg.size() < fixed) {
    r.problem = std::string(opcode_name(r.opcode)) + " shorter than " + std::to_string(fixed) + " bytes";
    return r;
  }
  if (r.opcode != kOpAnnounce) read_opcode_data(rd, r, r.assigned_external_port, r.assigned_external_addr);
  r.options_offset = fixed;
  r.options.all = split_options(msg, fixed, r.problem);
  for (const RawOption &o : r.options.all) decode_option(o, r.options);
  return r;
}

// ---- descriptions ----

namespace {

std::string port_of(const Addr &a, uint16_t port) {
  return endpoint_to_string(Endpoint{a, port, 0});
}

size_t utf8_sequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b = byte(i);
  size_t n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b <= 0xdf ? 2 : 0;
  if (b >= 0xf5) n = 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string quote_bytes(std::string_view s, bool json) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
      ++i;
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
    } else if (size_t n = b >= 0x80 ? utf8_sequence(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      char buf[8];
      if (json)
        std::snprintf(buf, sizeof buf, "\\u%04x", b);
      else
        std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      ++i;
    }
  }
  return out + "\"";
}

std::string quote_text(std::string_view s) {
  return quote_bytes(s, false);
}

std::string describe(const RawOption &o) {
  Options one;
  decode_option(o, one);
  std::string name(option_name(o.code));
  switch (o.code) {
    case kOptThirdParty:
      if (one.third_party) return name + "(" + addr_to_string(*one.third_party) + ")";
      break;
    case kOptPreferFailure:
      if (one.prefer_failure) return name;
      break;
    case kOptFilter:
      if (!one.filters.empty()) {
        const FilterOption &f = one.filters.front();
        if (f.prefix_length == 0) return name + "(clear)";
        return name + "(" + addr_to_string(f.remote_peer_addr) + "/" + std::to_string(f.prefix_length) + " port " +
               std::to_string(f.remote_peer_port) + ")";
      }
      break;
    case kOptPrefixLength:
      if (one.prefix_length) return name + "(" + std::to_string(*one.prefix_length) + ")";
      break;
    case kOptProxyErrorIgnored:
      return name;
    case kOptUsedIfaceNr:
      if (one.used_ifacenr) return name + "(" + std::to_string(*one.used_ifacenr) + ")";
      break;
    case kOptDescription:
      return name + "(" + quote_text(*one.description) + ")";
    case kOptPortSet:
      if (one.port_set) {
        const PortSetOption &p = *one.port_set;
        return name + "(" + std::to_string(p.size) + " from " + std::to_string(p.first_internal_port) +
               (p.parity() ? " parity" : "") + ")";
      }
      break;
    default:
      break;
  }
  return name + "(length " + std::to_string(o.length) + ")";
}

namespace {

void append_options(std::string &out, const Options &opts) {
  for (const RawOption &o : opts.all) out += " " + describe(o);
}

}  // namespace

std::string describe(const Request &r) {
  if (!r.has_header) return "datagram of " + std::to_string(r.length) + " bytes";
  std::string out(opcode_name(r.opcode));
  if (r.version != kPcpVersion) out += " version " + std::to_string(r.version);
  if (r.r_bit) out += " (R bit)";
  out += " lifetime " + std::to_string(r.lifetime);
  out += " client " + addr_to_string(r.client_addr);
  if (r.has_opcode_data) {
    out += " nonce " + nonce_to_hex(r.nonce) + " " + std::string(protocol_name(r.protocol));
    out += " internal port " + std::to_string(r.internal_port);
    out += " suggested " + port_of(r.suggested_external_addr, r.suggested_external_port);
    if (r.opcode == kOpPeer) out += " remote " + port_of(r.remote_peer_addr, r.remote_peer_port);
  }
  append_options(out, r.options);
  if (r.verdict != Verdict::kOk) out += " -- " + r.problem;
  return out;
}

std::string describe(const Response &r) {
  if (!r.has_header) return "datagram of " + std::to_string(r.length) + " bytes";
  std::string out(opcode_name(r.opcode));
  if (r.version != kPcpVersion) out += " version " + std::to_string(r.version);
  out += " " + std::string(result_name(r.result));
  out += " lifetime " + std::to_string(r.lifetime) + " epoch " + std::to_string(r.epoch);
  if (r.has_opcode_data) {
    out += " nonce " + nonce_to_hex(r.nonce) + " " + std::string(protocol_name(r.protocol));
    out += " internal port " + std::to_string(r.internal_port);
    out += " external " + port_of(r.assigned_external_addr, r.assigned_external_port);
    if (r.opcode == kOpPeer) out += " remote " + port_of(r.remote_peer_addr, r.remote_peer_port);
  }
  append_options(out, r.options);
  if (!r.complete()) out += " -- " + r.problem;
  return out;
}

}  // namespace pcpsim
