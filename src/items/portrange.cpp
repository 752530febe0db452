// Port ranges (the PORT_SET option of RFC 7753) of MAP items.
#include <arpa/inet.h>

#include "items/item.h"

namespace {

bool protocol_has_ports(uint32_t protocol) {
  switch (protocol) {
    case 6:    // TCP
    case 17:   // UDP
    case 33:   // DCCP
    case 132:  // SCTP
    case 136:  // UDP-Lite
      return true;
    default:
      return false;
  }
}

}  // namespace

int pcpc_map_set_portrange(pcpitem *item, uint16_t count, int parity) {
  unsigned long extra = count != 0 ? count - 1UL : 0;
  if (item->opcode != PCPC_OPCODE_MAP) {
    errmsg("pcpc_map_set_portrange: %s is no mapping", pcpc_item_name(item));
    return -4;
  }
  if (!protocol_has_ports(item->protocol)) {
    errmsg("pcpc_map_set_portrange: protocol %s has no ports", pcpc_proto_name(item->protocol));
    return -3;
  }
  if (extra != 0) {
    unsigned long iend = ntohs(item->iport) + extra;
    if (iend > 65535) {
      errmsg("pcpc_map_set_portrange: iendport %lu > 65535 ?", iend);
      return -4;
    }
    unsigned long wanted_eport = ntohs(item->wanted_eport);
    if (wanted_eport != 0 && wanted_eport + extra > 65535) {
      errmsg("pcpc_map_set_portrange: eendport %lu > 65535 ?", wanted_eport + extra);
      return -5;
    }
  }
  // One port is no range.
  const uint16_t wanted = count == 1 ? 0 : count;
  const uint8_t parity_wanted = parity != 0 ? 1 : 0;
  if (wanted == 0 && parity_wanted == 0 && item->extra == nullptr) return 0;
  pcpc_item_extra *x = pcpc_item_extra_make(item, "pcpc_map_set_portrange");
  if (x == nullptr) return -1;
  x->portset_wanted = wanted;
  x->portset_parity_wanted = parity_wanted;
  return 0;
}

uint16_t pcpc_map_get_portrange(const pcpitem *item) {
  return pcpc_extra(item).portset_wanted;
}

int pcpc_item_get_portset(const pcpitem *item, uint16_t *size, uint16_t *first, int *parity) {
  const pcpc_item_extra &x = pcpc_extra(item);
  if (size != nullptr) *size = x.portset_got;
  if (first != nullptr) *first = ntohs(x.portset_first);
  if (parity != nullptr) *parity = x.portset_parity_got != 0 ? 1 : 0;
  return item->opcode == PCPC_OPCODE_MAP ? 0 : -1;
}
