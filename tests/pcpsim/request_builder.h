// Hand-built PCP requests for the pcpsim tests, laid out byte by byte from
// the diagrams of RFC 6887 (7.1, 11.1, 12.1, 13), RFC 7220 and RFC 7753.
// Deliberately independent of pcpsim's own encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcpsim/engine/addr.h"

namespace pcpsim_test {

using pcpsim::Addr;
using pcpsim::Nonce;

inline Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return pcpsim::v4_mapped(a, b, c, d);
}
inline Addr v6(std::string_view text) {
  return pcpsim::parse_addr(text).value();
}

inline void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x & 0xff));
}
inline void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x >> 16));
  put16(v, static_cast<uint16_t>(x & 0xffff));
}
inline void put(std::vector<uint8_t> &v, const Addr &a) {
  v.insert(v.end(), a.begin(), a.end());
}

inline uint16_t get16(const std::vector<uint8_t> &v, size_t at) {
  return static_cast<uint16_t>(v.at(at) << 8 | v.at(at + 1));
}
inline uint32_t get32(const std::vector<uint8_t> &v, size_t at) {
  return static_cast<uint32_t>(get16(v, at)) << 16 | get16(v, at + 2);
}

inline Nonce nonce_of(uint8_t seed) {
  Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(seed + i);
  return n;
}

// A MAP, PEER or ANNOUNCE request. Fields are public; options are written
// in the order they are added.
struct RequestBuilder {
  uint8_t version = 2;
  uint8_t opcode = 1;  // MAP
  uint32_t lifetime = 3600;
  Addr client = v4(192, 0, 2, 10);
  Nonce nonce = nonce_of(1);
  uint8_t protocol = 6;
  uint16_t internal_port = 8080;
  uint16_t suggested_port = 0;
  Addr suggested_addr = v4(0, 0, 0, 0);
  uint16_t remote_port = 0;  // PEER
  Addr remote_addr{};        // PEER
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options;

  static RequestBuilder map() { return RequestBuilder{}; }
  static RequestBuilder peer() {
    RequestBuilder b;
    b.opcode = 2;
    b.internal_port = 5060;
    b.remote_port = 5060;
    b.remote_addr = v4(198, 51, 100, 7);
    return b;
  }
  static RequestBuilder announce() {
    RequestBuilder b;
    b.opcode = 0;
    b.lifetime = 0;
    return b;
  }

  RequestBuilder &option(uint8_t code, std::vector<uint8_t> data) {
    options.emplace_back(code, std::move(data));
    return *this;
  }
  RequestBuilder &third_party(const Addr &a) { return option(1, {a.begin(), a.end()}); }
  RequestBuilder &prefer_failure() { return option(2, {}); }
  RequestBuilder &filter(uint8_t prefix_length, uint16_t port, const Addr &a) {
    std::vector<uint8_t> d{0, prefix_length};
    put16(d, port);
    put(d, a);
    return option(3, d);
  }
  RequestBuilder &description(std::string_view text) { return option(128, {text.begin(), text.end()}); }
  RequestBuilder &port_set(uint16_t size, uint16_t first, bool parity) {
    std::vector<uint8_t> d;
    put16(d, size);
    put16(d, first);
    d.push_back(parity ? 1 : 0);
    return option(130, d);
  }
  RequestBuilder &prefix_length(uint8_t n) { return option(100, {n}); }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> v;
    // Common header: version, R=0 and opcode, 16 reserved bits, requested
    // lifetime, PCP client's IP address.
    v.push_back(version);
    v.push_back(opcode);
    put16(v, 0);
    put32(v, lifetime);
    put(v, client);
    if (opcode == 1 || opcode == 2) {
      v.insert(v.end(), nonce.begin(), nonce.end());
      v.push_back(protocol);
      v.insert(v.end(), 3, 0);
      put16(v, internal_port);
      put16(v, suggested_port);
      put(v, suggested_addr);
      if (opcode == 2) {
        put16(v, remote_port);
        put16(v, 0);
        put(v, remote_addr);
      }
    }
    for (const auto &[code, data] : options) {
      v.push_back(code);
      v.push_back(0);
      put16(v, static_cast<uint16_t>(data.size()));
      v.insert(v.end(), data.begin(), data.end());
      while (v.size() % 4 != 0) v.push_back(0);
    }
    return v;
  }
};

}  // namespace pcpsim_test
