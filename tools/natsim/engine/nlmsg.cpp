#include "nlmsg.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

namespace natsim {

namespace {

constexpr size_t kNlHeader = 16;
constexpr size_t kGenlHeader = 4;
constexpr size_t kMsgHeader = kNlHeader + kGenlHeader;

size_t align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

uint16_t get16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// A port as carried: network order.
uint16_t get_port(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

struct RawAttr {
  uint16_t type;
  std::span<const uint8_t> payload;
};

// The attributes of `bytes`; false when one is shorter than its header or
// runs past the end.
bool read_attrs(std::span<const uint8_t> bytes, std::vector<RawAttr> &out) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    const uint16_t len = get16(bytes.data() + at);
    const uint16_t type = get16(bytes.data() + at + 2) & NLA_TYPE_MASK;
    if (len < 4 || len > bytes.size() - at) return false;
    out.push_back(RawAttr{type, bytes.subspan(at + 4, len - 4u)});
    at += align4(len);
  }
  return true;
}

// Fixed payload sizes of the request attributes; -1: nest or any size.
int payload_size(uint16_t type) {
  switch (type) {
    case kAttrLifetime:
    case kAttrUniqid:
      return 4;
    case kAttrAddress:
    case kAttrEaddr:
    case kAttrRaddr:
    case kAttrThirdParty:
      return 16;
    case kAttrNonce:
      return 12;
    case kAttrProtocol:
    case kAttrItemtype:
    case kAttrPrefixlen:
      return 1;
    case kAttrIport:
    case kAttrEport:
    case kAttrRport:
    case kAttrIfacenr:
      return 2;
    case kAttrUseIfaceaddr:
    case kAttrPreferFailure:
    case kAttrOnlyLocal:
    case kAttrIgnoreProxyErrors:
      return 0;
    default:
      return -1;
  }
}

Addr addr_of(std::span<const uint8_t> p) {
  Addr a{};
  std::memcpy(a.data(), p.data(), a.size());
  return a;
}

bool parse_filters(std::span<const uint8_t> nest, std::vector<Filter> &out, std::string &problem) {
  std::vector<RawAttr> entries;
  if (!read_attrs(nest, entries)) {
    problem = "filters: malformed entry";
    return false;
  }
  for (const RawAttr &e : entries) {
    std::vector<RawAttr> members;
    if (!read_attrs(e.payload, members)) {
      problem = "filters: entry " + std::to_string(e.type) + ": malformed member";
      return false;
    }
    Filter f;
    bool has_len = false, has_addr = false;
    for (const RawAttr &m : members) {
      const size_t want = m.type == kFilterPrefixlen ? 1 : m.type == kFilterPort ? 2 : m.type == kFilterAddr ? 16 : 0;
      if (want == 0) continue;  // unknown member
      if (m.payload.size() != want) {
        problem = "filters: entry " + std::to_string(e.type) + ": member " + std::to_string(m.type) + " of " +
                  std::to_string(m.payload.size()) + " bytes";
        return false;
      }
      if (m.type == kFilterPrefixlen) {
        f.prefix_length = m.payload[0];
        has_len = true;
      } else if (m.type == kFilterPort) {
        f.port = get_port(m.payload.data());
      } else {
        f.addr = addr_of(m.payload);
        has_addr = true;
      }
    }
    if (!has_len) {
      problem = "filters: entry " + std::to_string(e.type) + " without prefix length";
      return false;
    }
    if (f.prefix_length == 0 && !has_addr) {
      f = Filter{};
      f.clear = true;
    } else if (!has_addr) {
      problem = "filters: entry " + std::to_string(e.type) + " without address";
      return false;
    }
    out.push_back(f);
  }
  return true;
}

bool parse_port_set(std::span<const uint8_t> nest, PortSet &out, std::string &problem) {
  std::vector<RawAttr> members;
  if (!read_attrs(nest, members)) {
    problem = "port set: malformed member";
    return false;
  }
  bool size = false, first = false;
  for (const RawAttr &m : members) {
    if (m.type == kPortSetSize || m.type == kPortSetFirst) {
      if (m.payload.size() != 2) {
        problem = "port set: member " + std::to_string(m.type) + " of " + std::to_string(m.payload.size()) + " bytes";
        return false;
      }
      if (m.type == kPortSetSize) {
        out.size = get16(m.payload.data());
        size = true;
      } else {
        out.first = get_port(m.payload.data());
        first = true;
      }
    } else if (m.type == kPortSetParity) {
      out.parity = true;
    }
  }
  if (!size || !first) {
    problem = "port set without size or first port";
    return false;
  }
  return true;
}

// The command's attributes into r; false with `problem` set.
bool parse_command(std::span<const uint8_t> attrs, Request &r, std::string &problem) {
  std::vector<RawAttr> list;
  if (!read_attrs(attrs, list)) {
    problem = "malformed attribute";
    return false;
  }
  bool seen[kMaxAttr + 1] = {};
  for (const RawAttr &a : list) {
    if (a.type == 0 || a.type > kMaxAttr) continue;  // not of this family: passed over
    const int size = payload_size(a.type);
    if (size >= 0 && a.payload.size() != static_cast<size_t>(size)) {
      problem = "attribute " + std::to_string(a.type) + " of " + std::to_string(a.payload.size()) + " bytes";
      return false;
    }
    seen[a.type] = true;
    const uint8_t *p = a.payload.data();
    switch (a.type) {
      case kAttrLifetime:
        r.lifetime = get32(p);
        break;
      case kAttrAddress:
        r.address = addr_of(a.payload);
        break;
      case kAttrNonce:
        std::memcpy(r.nonce.data(), p, r.nonce.size());
        break;
      case kAttrProtocol:
        r.protocol = p[0];
        break;
      case kAttrIport:
        r.internal_port = get_port(p);
        break;
      case kAttrEport:
        r.suggested_port = get_port(p);
        break;
      case kAttrEaddr:
        r.suggested_addr = addr_of(a.payload);
        break;
      case kAttrRport:
        r.remote_port = get_port(p);
        break;
      case kAttrRaddr:
        r.remote_addr = addr_of(a.payload);
        break;
      case kAttrIfacenr:
        r.ifacenr = get16(p);
        break;
      case kAttrUseIfaceaddr:
        r.use_ifaceaddr = true;
        break;
      case kAttrPreferFailure:
        r.prefer_failure = true;
        break;
      case kAttrThirdParty:
        r.third_party = addr_of(a.payload);
        break;
      case kAttrFilters:
        r.has_filters = true;
        r.filters.clear();
        if (!parse_filters(a.payload, r.filters, problem)) return false;
        break;
      case kAttrDescription:
        r.description = std::string(reinterpret_cast<const char *>(p), a.payload.size());
        break;
      case kAttrItemtype:
        r.itemtype = p[0];
        break;
      case kAttrPortSet: {
        PortSet ps;
        if (!parse_port_set(a.payload, ps, problem)) return false;
        r.port_set = ps;
        break;
      }
      case kAttrPrefixlen:
        r.prefix_length = p[0];
        break;
      case kAttrUniqid:
        r.uniqid = get32(p);
        break;
      case kAttrOnlyLocal:
        r.only_local = true;
        break;
      case kAttrIgnoreProxyErrors:
        r.ignore_proxy_errors = true;
        break;
      default:
        break;  // results and marks of replies mean nothing in a request
    }
  }
  std::vector<uint16_t> required = {kAttrLifetime, kAttrAddress};
  if (r.command == kCmdMap || r.command == kCmdPeer)
    required.insert(required.end(), {kAttrNonce, kAttrProtocol, kAttrIport, kAttrEport, kAttrEaddr});
  if (r.command == kCmdPeer) required.insert(required.end(), {kAttrRport, kAttrRaddr});
  for (uint16_t t : required) {
    if (!seen[t]) {
      problem = "attribute " + std::to_string(t) + " missing";
      return false;
    }
  }
  return true;
}

std::string lookup_name(std::span<const uint8_t> attrs, bool &ok) {
  std::vector<RawAttr> list;
  ok = read_attrs(attrs, list);
  std::string name;
  bool found = false;
  for (const RawAttr &a : list) {
    if (a.type != CTRL_ATTR_FAMILY_NAME) continue;
    const auto *s = reinterpret_cast<const char *>(a.payload.data());
    name.assign(s, strnlen(s, a.payload.size()));
    found = true;
  }
  ok = ok && found;
  return name;
}

// Message building: header, generic-netlink header, attributes.
class Builder {
 public:
  Builder(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port, uint8_t cmd, uint8_t version)
      : buf_(kMsgHeader, 0) {
    put16(4, type);
    put16(6, flags);
    put32(8, seq);
    put32(12, port);
    buf_[16] = cmd;
    buf_[17] = version;
    fix_len();
  }
  Builder &put(uint16_t type, const void *data, size_t len) {
    const size_t at = align4(buf_.size());
    buf_.resize(at + 4 + len, 0);
    put16(at, static_cast<uint16_t>(4 + len));
    put16(at + 2, type);
    if (len != 0) std::memcpy(buf_.data() + at + 4, data, len);
    fix_len();
    return *this;
  }
  Builder &u8(uint16_t type, uint8_t v) { return put(type, &v, 1); }
  Builder &u16(uint16_t type, uint16_t v) { return put(type, &v, 2); }
  Builder &u32(uint16_t type, uint32_t v) { return put(type, &v, 4); }
  Builder &port(uint16_t type, uint16_t host) {
    const uint8_t b[2] = {static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    return put(type, b, 2);
  }
  Builder &addr(uint16_t type, const Addr &a) { return put(type, a.data(), a.size()); }
  Builder &flag(uint16_t type) { return put(type, nullptr, 0); }
  Builder &str(uint16_t type, const std::string &s) { return put(type, s.c_str(), s.size() + 1); }
  // Nests carry the nested flag, as the kernel sets it.
  Builder &begin(uint16_t type) {
    const size_t at = align4(buf_.size());
    nests_.push_back(at);
    buf_.resize(at + 4, 0);
    put16(at + 2, static_cast<uint16_t>(type | NLA_F_NESTED));
    fix_len();
    return *this;
  }
  Builder &end() {
    const size_t at = nests_.back();
    nests_.pop_back();
    buf_.resize(align4(buf_.size()), 0);
    put16(at, static_cast<uint16_t>(buf_.size() - at));
    fix_len();
    return *this;
  }
  std::vector<uint8_t> done() { return std::move(buf_); }

 private:
  void put16(size_t at, uint16_t v) { std::memcpy(buf_.data() + at, &v, 2); }
  void put32(size_t at, uint32_t v) { std::memcpy(buf_.data() + at, &v, 4); }
  void fix_len() { put32(0, static_cast<uint32_t>(buf_.size())); }
  std::vector<uint8_t> buf_;
  std::vector<size_t> nests_;
};

}  // namespace

std::vector<std::span<const uint8_t>> split_datagram(std::span<const uint8_t> datagram) {
  std::vector<std::span<const uint8_t>> out;
  size_t at = 0;
  while (datagram.size() - at >= kNlHeader) {
    const uint32_t len = get32(datagram.data() + at);
    if (len < kNlHeader || len > datagram.size() - at) break;
    out.push_back(datagram.subspan(at, len));
    at += align4(len);
    if (at > datagram.size()) break;
  }
  return out;
}

Message parse_message(std::span<const uint8_t> bytes) {
  Message m;
  if (bytes.size() < kNlHeader) {
    m.problem = "shorter than a netlink header";
    return m;
  }
  const auto len = static_cast<uint32_t>(std::min<size_t>(get32(bytes.data()), bytes.size()));
  bytes = bytes.first(len < kNlHeader ? kNlHeader : len);
  m.header.assign(bytes.begin(), bytes.begin() + kNlHeader);
  const uint16_t type = get16(bytes.data() + 4);
  m.flags = get16(bytes.data() + 6);
  m.seq = get32(bytes.data() + 8);
  m.port = get32(bytes.data() + 12);
  auto refuse = [&](int error, std::string why) {
    m.kind = MessageKind::kRefused;
    m.error = error;
    m.problem = std::move(why);
    return m;
  };
  if (type < NLMSG_MIN_TYPE || !(m.flags & NLM_F_REQUEST)) return m;  // control messages, answers: nothing to do
  if (type != GENL_ID_CTRL && type != kFamilyId) return refuse(-EOPNOTSUPP, "message type " + std::to_string(type));
  if (bytes.size() < kMsgHeader) return refuse(-EINVAL, "shorter than a generic-netlink header");
  const uint8_t cmd = bytes[16];
  const std::span<const uint8_t> attrs = bytes.subspan(kMsgHeader);
  if (type == GENL_ID_CTRL) {
    if (cmd != CTRL_CMD_GETFAMILY) return refuse(-EOPNOTSUPP, "controller command " + std::to_string(cmd));
    bool ok = false;
    m.family_name = lookup_name(attrs, ok);
    if (!ok) return refuse(-EINVAL, "family lookup without a name");
    m.kind = MessageKind::kLookup;
    return m;
  }
  if (cmd != kCmdAnnounce && cmd != kCmdMap && cmd != kCmdPeer)
    return refuse(-EOPNOTSUPP, "command " + std::to_string(cmd));
  Request &r = m.request;
  r.seq = m.seq;
  r.port = m.port;
  r.flags = m.flags;
  r.command = cmd;
  std::string problem;
  if (!parse_command(attrs, r, problem)) return refuse(-EINVAL, problem);
  m.kind = MessageKind::kCommand;
  return m;
}

std::vector<uint8_t> encode_reply(const Reply &r) {
  Builder b(kFamilyId, 0, r.seq, r.port, r.command, kFamilyVersion);
  b.u32(kAttrLifetime, r.lifetime).addr(kAttrAddress, r.address).u8(kAttrResult, r.result).u32(kAttrEpoch, r.epoch);
  if (r.command == kCmdMap || r.command == kCmdPeer) {
    b.put(kAttrNonce, r.nonce.data(), r.nonce.size())
        .u8(kAttrProtocol, r.protocol)
        .port(kAttrIport, r.internal_port)
        .port(kAttrEport, r.external_port)
        .addr(kAttrEaddr, r.external_addr);
    if (r.command == kCmdPeer) b.port(kAttrRport, r.remote_port).addr(kAttrRaddr, r.remote_addr);
    if (r.third_party) b.addr(kAttrThirdParty, *r.third_party);
    if (r.port_set) {
      b.begin(kAttrPortSet).u16(kPortSetSize, r.port_set->size).port(kPortSetFirst, r.port_set->first);
      if (r.port_set->parity) b.flag(kPortSetParity);
      b.end();
    }
    if (r.prefix_length) b.u8(kAttrPrefixlen, *r.prefix_length);
    if (r.proxy_error_ignored) b.flag(kAttrProxyErrorIgnored);
    if (r.ifacenr) b.u16(kAttrIfacenr, *r.ifacenr);
  }
  return b.done();
}

std::vector<uint8_t> encode_announcement(const Addr &address, uint32_t epoch) {
  Builder b(kFamilyId, 0, 0, 0, kCmdAnnounce, kFamilyVersion);
  b.u32(kAttrLifetime, 0).addr(kAttrAddress, address).u8(kAttrResult, 0).u32(kAttrEpoch, epoch);
  return b.done();
}

std::vector<uint8_t> encode_error(std::span<const uint8_t> request_header, int error) {
  std::vector<uint8_t> msg(kNlHeader + sizeof(nlmsgerr), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(msg.size());
  h.nlmsg_type = NLMSG_ERROR;
  h.nlmsg_flags = NLM_F_CAPPED;
  if (request_header.size() >= kNlHeader) {
    std::memcpy(&h.nlmsg_seq, request_header.data() + 8, 4);
    std::memcpy(&h.nlmsg_pid, request_header.data() + 12, 4);
  }
  std::memcpy(msg.data(), &h, sizeof h);
  nlmsgerr e{};
  e.error = error;
  std::memcpy(&e.msg, request_header.data(), std::min(request_header.size(), sizeof e.msg));
  std::memcpy(msg.data() + kNlHeader, &e, sizeof e);
  return msg;
}

std::vector<uint8_t> encode_family(uint32_t seq, uint32_t port) {
  Builder b(GENL_ID_CTRL, 0, seq, port, CTRL_CMD_NEWFAMILY, 2);
  b.u16(CTRL_ATTR_FAMILY_ID, kFamilyId)
      .str(CTRL_ATTR_FAMILY_NAME, kFamilyName)
      .u32(CTRL_ATTR_VERSION, kFamilyVersion)
      .u32(CTRL_ATTR_HDRSIZE, 0)
      .u32(CTRL_ATTR_MAXATTR, kMaxAttr);
  b.begin(CTRL_ATTR_MCAST_GROUPS).begin(1).u32(CTRL_ATTR_MCAST_GRP_ID, kGroupId);
  b.str(CTRL_ATTR_MCAST_GRP_NAME, kGroupName).end().end();
  return b.done();
}

}  // namespace natsim
