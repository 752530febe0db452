#include "addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace pcpsim {

bool is_v4_mapped(const Addr &a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

bool is_unspecified(const Addr &a) {
  if (is_v4_mapped(a)) return a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
  for (uint8_t b : a)
    if (b != 0) return false;
  return true;
}

Addr v4_mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Addr out{};
  out[10] = 0xff;
  out[11] = 0xff;
  out[12] = a;
  out[13] = b;
  out[14] = c;
  out[15] = d;
  return out;
}

std::string addr_to_string(const Addr &a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4_mapped(a)) {
    if (!inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf)) return "?";
  } else {
    if (!inet_ntop(AF_INET6, a.data(), buf, sizeof buf)) return "?";
  }
  return buf;
}

std::string endpoint_to_string(const Endpoint &e) {
  std::string port = std::to_string(e.port);
  if (is_v4_mapped(e.addr)) return addr_to_string(e.addr) + ":" + port;
  std::string text = "[" + addr_to_string(e.addr);
  if (e.scope_id != 0) text += "%" + std::to_string(e.scope_id);
  return text + "]:" + port;
}

std::optional<Addr> parse_addr(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  Addr out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) return v4_mapped(v4[0], v4[1], v4[2], v4[3]);
  if (inet_pton(AF_INET6, buf, out.data()) == 1) return out;
  return std::nullopt;
}

std::string nonce_to_hex(const Nonce &n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : n) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace pcpsim
