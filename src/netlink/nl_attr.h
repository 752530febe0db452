// Attribute numbers of the generic-netlink family "pcp", the same in
// requests and replies, and the members of its two nests.
#pragma once

#include <cstdint>

enum : uint16_t {
  LIBPCP_NL_ATTR_LIFETIME = 1,              // u32 seconds
  LIBPCP_NL_ATTR_ADDRESS = 2,               // 16 bytes: the context's address
  LIBPCP_NL_ATTR_RESULT = 3,                // u8 PCP result code (replies)
  LIBPCP_NL_ATTR_EPOCH = 4,                 // u32 epoch time (replies)
  LIBPCP_NL_ATTR_NONCE = 5,                 // 12 bytes
  LIBPCP_NL_ATTR_PROTOCOL = 6,              // u8
  LIBPCP_NL_ATTR_IPORT = 7,                 // 16 bits, network order
  LIBPCP_NL_ATTR_EPORT = 8,                 // 16 bits, network order
  LIBPCP_NL_ATTR_EADDR = 9,                 // 16 bytes
  LIBPCP_NL_ATTR_RPORT = 10,                // 16 bits, network order (PEER)
  LIBPCP_NL_ATTR_RADDR = 11,                // 16 bytes (PEER)
  LIBPCP_NL_ATTR_IFACENR = 12,              // u16: interface number
  LIBPCP_NL_ATTR_USE_IFACEADDR = 13,        // flag
  LIBPCP_NL_ATTR_PREFER_FAILURE = 14,       // flag
  LIBPCP_NL_ATTR_THIRD_PARTY = 15,          // 16 bytes: the internal address
  LIBPCP_NL_ATTR_FILTERS = 16,              // nest of filter entries (MAP)
  LIBPCP_NL_ATTR_DESCRIPTION = 17,          // text without terminator
  LIBPCP_NL_ATTR_ITEMTYPE = 18,             // u8
  LIBPCP_NL_ATTR_PORT_SET = 19,             // nest (MAP)
  LIBPCP_NL_ATTR_PREFIXLEN = 20,            // u8, stored form (MAP)
  LIBPCP_NL_ATTR_UNIQID = 21,               // u32
  LIBPCP_NL_ATTR_ONLY_LOCAL = 22,           // flag
  LIBPCP_NL_ATTR_IGNORE_PROXY_ERRORS = 23,  // flag
  LIBPCP_NL_ATTR_PROXY_ERROR_IGNORED = 24,  // flag (replies)
  LIBPCP_NL_ATTR_MAX = 24,
};

// Members of a port set nest.
enum : uint16_t {
  LIBPCP_NL_PORTSET_SIZE = 1,    // u16
  LIBPCP_NL_PORTSET_FIRST = 2,   // 16 bits, network order
  LIBPCP_NL_PORTSET_PARITY = 3,  // flag
  LIBPCP_NL_PORTSET_MAX = 3,
};

// Members of one entry of the filters nest; the entry's own type is its
// position (1, 2, ...). An entry holding only a prefix length of 0 removes
// every filter of the mapping.
enum : uint16_t {
  LIBPCP_NL_FILTER_PREFIXLEN = 1,  // u8, stored form
  LIBPCP_NL_FILTER_PORT = 2,       // 16 bits, network order; 0 = all
  LIBPCP_NL_FILTER_ADDR = 3,       // 16 bytes
};
