// Addresses as PCP carries them: 16 bytes, IPv4 as ::ffff:a.b.c.d.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pcpsim {

using Addr = std::array<uint8_t, 16>;
using Nonce = std::array<uint8_t, 12>;

// A UDP endpoint; port in host order. scope_id is the IPv6 zone (0 for none).
struct Endpoint {
  Addr addr{};
  uint16_t port = 0;
  uint32_t scope_id = 0;
  bool operator==(const Endpoint &) const = default;
};

// True for ::ffff:0:0/96.
bool is_v4_mapped(const Addr &a);
// True for :: and ::ffff:0.0.0.0, the two "no preference" forms of RFC 6887
// section 11.1.
bool is_unspecified(const Addr &a);
// ::ffff:a.b.c.d from four bytes in network order.
Addr v4_mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// "192.0.2.1" for IPv4-mapped addresses, "2001:db8::1" otherwise.
std::string addr_to_string(const Addr &a);
// "192.0.2.1:5351" or "[2001:db8::1]:5351".
std::string endpoint_to_string(const Endpoint &e);
// Numeric IPv4 or IPv6 text (no zone); IPv4 becomes IPv4-mapped.
std::optional<Addr> parse_addr(std::string_view text);

// Lowercase hex of the nonce.
std::string nonce_to_hex(const Nonce &n);

}  // namespace pcpsim
