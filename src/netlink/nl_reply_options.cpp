// The optional attributes of a kernel reply as the PCP options of the
// rebuilt answer (RFC 6887 option format: code, reserved, length, data,
// zero padding to a multiple of 4).
#include <arpa/inet.h>

#include <cstring>

#include "netlink/nl_reply.h"
#include "wire/codec.h"
#include "wire/cursor.h"

namespace {

size_t pad4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// Writes one option whole, or nothing when it does not fit.
void put_option(pcpc_wcursor &w, uint8_t code, const void *data, uint16_t len) {
  if (w.room() < 4 + pad4(len)) return;
  w.u8(code);
  w.u8(0);
  w.u16(len);
  w.bytes(data, len);
  w.zeros(pad4(len) - len);
}

// PORT_SET (RFC 7753) from the members of attribute 19: size (host order
// in the attribute, network order in the option), first internal port (as
// received), parity flag.
void put_port_set(pcpc_wcursor &w, const libpcp_nl_attrs *attrs) {
  const libpcp_nl_attr &nest = attrs->attr[LIBPCP_NL_ATTR_PORT_SET];
  libpcp_nl_attrs members;
  libpcp_nl_read_attrs(attrs->base + nest.offset, nest.len, LIBPCP_NL_PORTSET_MAX, &members);
  uint16_t size = 0, first = 0;
  libpcp_nl_attr_get(&members, LIBPCP_NL_PORTSET_SIZE, &size, sizeof size);
  libpcp_nl_attr_get(&members, LIBPCP_NL_PORTSET_FIRST, &first, sizeof first);
  uint8_t data[5];
  const uint16_t size_net = htons(size);
  std::memcpy(data, &size_net, 2);
  std::memcpy(data + 2, &first, 2);
  data[4] = members.attr[LIBPCP_NL_PORTSET_PARITY].present ? 1 : 0;
  put_option(w, PCP_OPT_PORT_SET, data, sizeof data);
}

}  // namespace

uint8_t *libpcp_nl_reply_options(uint8_t *out, uint8_t *end, const libpcp_nl_attrs *attrs) {
  if (end <= out) return out;
  pcpc_wcursor w(out, static_cast<size_t>(end - out));
  uint8_t third_party[16];
  if (libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_THIRD_PARTY, third_party, sizeof third_party))
    put_option(w, PCP_OPT_THIRD_PARTY, third_party, sizeof third_party);
  if (attrs->attr[LIBPCP_NL_ATTR_PORT_SET].present) put_port_set(w, attrs);
  uint8_t prefixlen;
  if (libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_PREFIXLEN, &prefixlen, sizeof prefixlen))
    put_option(w, PCP_OPT_PREFIXLEN, &prefixlen, sizeof prefixlen);
  if (attrs->attr[LIBPCP_NL_ATTR_PROXY_ERROR_IGNORED].present) put_option(w, PCP_OPT_PROXY_ERROR_IGNORED, nullptr, 0);
  uint8_t ifacenr[2];
  if (libpcp_nl_attr_get(attrs, LIBPCP_NL_ATTR_IFACENR, ifacenr, sizeof ifacenr))
    put_option(w, PCP_OPT_USED_IFACENR, ifacenr, sizeof ifacenr);
  return out + w.pos();
}
