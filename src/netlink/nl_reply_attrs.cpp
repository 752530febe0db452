// Reading the attributes of a received message with a checked cursor:
// length (2 bytes, host order, header included), type (2 bytes, host
// order; the nested and byte-order flags are not part of it), payload,
// padding to a multiple of 4.
#include <linux/netlink.h>

#include <cstring>

#include "netlink/nl_reply.h"
#include "wire/cursor.h"

libpcp_nl_read_result libpcp_nl_read_attrs(const uint8_t *bytes, size_t len, uint16_t max, libpcp_nl_attrs *out) {
  *out = libpcp_nl_attrs{};
  out->base = bytes;
  out->size = len;
  if (max > LIBPCP_NL_ATTR_MAX) max = LIBPCP_NL_ATTR_MAX;
  pcpc_rcursor r(bytes, len);
  for (bool first = true;; first = false) {
    if (r.left() < NLA_HDRLEN) return first ? LIBPCP_NL_READ_NO_FIRST : LIBPCP_NL_READ_OK;
    uint16_t alen = 0, type = 0;
    r.bytes(&alen, sizeof alen);
    r.bytes(&type, sizeof type);
    if (alen < NLA_HDRLEN || size_t{alen} - NLA_HDRLEN > r.left())
      return first ? LIBPCP_NL_READ_NO_FIRST : LIBPCP_NL_READ_OK;
    const size_t payload = r.pos();
    r.skip(size_t{alen} - NLA_HDRLEN);
    type &= NLA_TYPE_MASK;
    if (type <= max) out->attr[type] = libpcp_nl_attr{true, payload, size_t(alen - NLA_HDRLEN)};
    // Padding; the last attribute may come without it.
    if (!r.skip(NLA_ALIGN(alen) - alen)) return LIBPCP_NL_READ_OK;
  }
}

bool libpcp_nl_attr_get(const libpcp_nl_attrs *attrs, uint16_t type, void *dst, size_t size) {
  if (type > LIBPCP_NL_ATTR_MAX) return false;
  const libpcp_nl_attr &a = attrs->attr[type];
  if (!a.present || a.len < size) return false;
  if (size != 0) std::memcpy(dst, attrs->base + a.offset, size);
  return true;
}
