// Helpers of natsim's tests: commands of the family "pcp" as a client
// sends them, built with the tests' own netlink encoder (NlMessage of the
// netlink stand-in), and addresses.
#pragma once

#include <arpa/inet.h>
#include <linux/netlink.h>

#include <cstring>
#include <vector>

#include "natsim/engine/nlmsg.h"
#include "pcpsim/engine/addr.h"
#include "platform_svc/nlstandin.h"

namespace natsimtest {

using bytes = std::vector<uint8_t>;
using natsim::Addr;

inline Addr addr(const char *text) {
  return *pcpsim::parse_addr(text);
}

inline natsim::Nonce nonce(uint8_t base) {
  natsim::Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(base + i);
  return n;
}

// A command with header fields set: sequence number 7, port 1234.
inline zvtest::NlMessage command(uint8_t cmd, uint16_t flags = NLM_F_REQUEST) {
  zvtest::NlMessage m(natsim::kFamilyId, cmd, 1, 0, flags);
  return m;
}

inline bytes finish(const zvtest::NlMessage &m, uint32_t seq = 7, uint32_t port = 1234) {
  bytes b = m.bytes();
  std::memcpy(b.data() + 8, &seq, 4);
  std::memcpy(b.data() + 12, &port, 4);
  return b;
}

inline zvtest::NlMessage &net_port(zvtest::NlMessage &m, uint16_t type, uint16_t host_port) {
  const uint16_t net = htons(host_port);
  return m.put(type, &net, 2);
}

// The attributes every MAP command has: lifetime, the context address,
// nonce, protocol, internal port, suggested external port and address.
inline zvtest::NlMessage &map_base(zvtest::NlMessage &m, uint32_t lifetime, const char *context, uint8_t nonce_base,
                                   uint8_t protocol, uint16_t iport, uint16_t eport = 0,
                                   const char *eaddr = "::ffff:0.0.0.0") {
  const Addr a = addr(context), e = addr(eaddr);
  const natsim::Nonce n = nonce(nonce_base);
  m.u32(1, lifetime).put(2, a.data(), 16).put(5, n.data(), 12).u8(6, protocol);
  net_port(m, 7, iport);
  net_port(m, 8, eport);
  return m.put(9, e.data(), 16);
}

inline bytes map_cmd(uint32_t lifetime, uint16_t iport, uint8_t nonce_base = 0x11, uint8_t protocol = 6,
                     const char *context = "192.168.1.1", uint16_t eport = 0) {
  zvtest::NlMessage m = command(natsim::kCmdMap);
  map_base(m, lifetime, context, nonce_base, protocol, iport, eport);
  return finish(m);
}

}  // namespace natsimtest

namespace natsimtest {

// A message natsim sent, read with the tests' own reading: header fields
// and the top-level attributes by type (the last of a type wins).
struct Sent {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t port = 0;
  uint8_t cmd = 0;
  int error = 0;  // NLMSG_ERROR
  std::vector<std::pair<uint16_t, bytes>> attrs;

  const bytes *attr(uint16_t t) const {
    const bytes *found = nullptr;
    for (const auto &a : attrs)
      if (a.first == t) found = &a.second;
    return found;
  }
  bool has(uint16_t t) const { return attr(t) != nullptr; }
  uint32_t u32(uint16_t t) const {
    uint32_t v = 0;
    if (const bytes *b = attr(t); b && b->size() == 4) std::memcpy(&v, b->data(), 4);
    return v;
  }
  // A number attribute is in host byte order, like the client writes it.
  uint16_t u16(uint16_t t) const {
    uint16_t v = 0;
    if (const bytes *b = attr(t); b && b->size() == 2) std::memcpy(&v, b->data(), 2);
    return v;
  }
  uint8_t u8(uint16_t t) const {
    const bytes *b = attr(t);
    return b && b->size() == 1 ? (*b)[0] : 0xff;
  }
  uint16_t port_attr(uint16_t t) const {
    const bytes *b = attr(t);
    return b && b->size() == 2 ? static_cast<uint16_t>((*b)[0] << 8 | (*b)[1]) : 0;
  }
  Addr addr_attr(uint16_t t) const {
    Addr a{};
    if (const bytes *b = attr(t); b && b->size() == 16) std::memcpy(a.data(), b->data(), 16);
    return a;
  }

  static Sent read(const bytes &msg) {
    Sent s;
    if (msg.size() < 16) return s;
    std::memcpy(&s.type, msg.data() + 4, 2);
    std::memcpy(&s.flags, msg.data() + 6, 2);
    std::memcpy(&s.seq, msg.data() + 8, 4);
    std::memcpy(&s.port, msg.data() + 12, 4);
    if (s.type == NLMSG_ERROR) {
      if (msg.size() >= 20) std::memcpy(&s.error, msg.data() + 16, 4);
      return s;
    }
    if (msg.size() < 20) return s;
    s.cmd = msg[16];
    for (size_t at = 20; at + 4 <= msg.size();) {
      uint16_t len, type;
      std::memcpy(&len, msg.data() + at, 2);
      std::memcpy(&type, msg.data() + at + 2, 2);
      if (len < 4 || at + len > msg.size()) break;
      s.attrs.push_back({static_cast<uint16_t>(type & NLA_TYPE_MASK),
                         bytes(msg.begin() + static_cast<long>(at + 4), msg.begin() + static_cast<long>(at + len))});
      at += (len + 3u) & ~3u;
    }
    return s;
  }
};

}  // namespace natsimtest
