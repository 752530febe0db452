// Kernel replies and announcements of the family "pcp": reading their
// attributes and turning them into the PCP answer the answer operations of
// the UDP transport take.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "netlink/nl_attr.h"

// One attribute of a received message: where its payload is and how long.
struct libpcp_nl_attr {
  bool present;
  size_t offset;  // of the payload, from the start of the read bytes
  size_t len;     // payload length, padding not counted
};

// The attributes of a message (or the members of a nest) by type; a later
// attribute of a type replaces an earlier one, types above max are passed
// over.
struct libpcp_nl_attrs {
  const uint8_t *base;
  size_t size;
  libpcp_nl_attr attr[LIBPCP_NL_ATTR_MAX + 1];
};

// How reading attributes ended.
enum libpcp_nl_read_result {
  LIBPCP_NL_READ_OK,        // every attribute read, or reading stopped at a malformed later one
  LIBPCP_NL_READ_NO_FIRST,  // fewer than 4 bytes, or the first attribute is malformed
};

// Reads the attributes of the len bytes at bytes into out, types 0 to max
// (at most LIBPCP_NL_ATTR_MAX). An attribute shorter than its header or
// running past the end stops the reading.
libpcp_nl_read_result libpcp_nl_read_attrs(const uint8_t *bytes, size_t len, uint16_t max, libpcp_nl_attrs *out);

// Copies exactly size bytes of the attribute's payload into dst; false
// (dst untouched) when the attribute is absent or its payload is shorter.
bool libpcp_nl_attr_get(const libpcp_nl_attrs *attrs, uint16_t type, void *dst, size_t size);

// Writes the PCP options that the optional attributes of a reply stand
// for, from out on and never past end: THIRD_PARTY (15), PORT_SET (19),
// option 100 (20), option 101 (24), option 102 (12). Returns the end of
// the options written.
uint8_t *libpcp_nl_reply_options(uint8_t *out, uint8_t *end, const libpcp_nl_attrs *attrs);

// An announcement of the kernel with result code 0 for the address: the
// epoch check (no item) of every netlink context of the thread whose own
// address it is; for the unspecified address of a family (:: or
// ::ffff:0.0.0.0) of every netlink context of that family.
void libpcp_nl_announcement(const pcpaddr *addr, uint32_t epoch);
