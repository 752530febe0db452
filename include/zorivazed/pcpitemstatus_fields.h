/* The one field list of the item status record.
 *
 * PCPITEMSTATUS_FIELDS(X) expands X(name, C type, kind) once per field, in
 * record order. The record pcpitemstatus (pcp.h) is declared from it, and
 * the library builds its serialiser description of the record from the same
 * list, so the two cannot drift apart. `kind` names the serialiser's type
 * code (CONFIG_T_<kind> in zvrt/config.h); the library checks at build time
 * that each C type matches its kind.
 *
 * PCPITEMSTATE_VALUES(X) expands X(name, value) once per value of the
 * enumeration pcpitemstate; the names are also the texts that travel on the
 * bus.
 *
 * Include pcp.h rather than this file. */
#ifndef ZORIVAZED_PCPITEMSTATUS_FIELDS_H
#define ZORIVAZED_PCPITEMSTATUS_FIELDS_H

#define PCPITEMSTATUS_FIELDS(X)          \
  X(uniqid, uint32_t, UINT32)            \
  X(is_map, uint32_t, BOOL)              \
  X(itemtype, int32_t, INT)              \
  X(protocol, uint8_t, UINT8)            \
  X(iprefixlen, uint8_t, UINT8)          \
  X(iaddr, inaddr, INADDR)               \
  X(iport, uint16_t, UINT16)             \
  X(iport_end, uint16_t, UINT16)         \
  X(ifacenr, int32_t, INT)               \
  X(use_ifaceaddr, uint32_t, BOOL)       \
  X(raddr, inaddr, INADDR)               \
  X(rport, uint16_t, UINT16)             \
  X(caddr, inaddr, INADDR)               \
  X(desc, char *, TEXT)                  \
  X(lifetime, uint32_t, SECS)            \
  X(state, pcpitemstate, ENUM)           \
  X(result, int32_t, INT)                \
  X(result_code, uint8_t, UINT8)         \
  X(eprefixlen, uint8_t, UINT8)          \
  X(eaddr, inaddr, INADDR)               \
  X(eport, uint16_t, UINT16)             \
  X(eport_end, uint16_t, UINT16)         \
  X(proxy_error_ignored, uint32_t, BOOL) \
  X(flags, uint32_t, FLAGS)

#define PCPITEMSTATE_VALUES(X)  \
  X(pcpitemstate_not_active, 0) \
  X(pcpitemstate_activating, 1) \
  X(pcpitemstate_active, 2)     \
  X(pcpitemstate_error, 3)

#endif
