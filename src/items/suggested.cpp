// What a request puts where the server reads the endpoint it is asked
// for: the internal port of a mapping of all protocols, the suggested
// external endpoint before and after the server granted the mapping.
#include "items/item.h"

namespace {

// True for the 16 zero bytes and for ::ffff:0.0.0.0.
bool pcpaddr_is_unspecified(const pcpaddr *a) {
  pcpaddr v4{}, v6{};
  pcpaddr_set_unspecified(2, &v4);
  pcpaddr_set_unspecified(10, &v6);
  return pcpaddr_equal(a, &v4) || pcpaddr_equal(a, &v6);
}

}  // namespace

uint16_t pcpc_item_wire_iport(const pcpitem *item) {
  return item->protocol == 0 ? 0 : item->iport;
}

uint16_t pcpc_item_suggested_eport(const pcpitem *item) {
  if (item->granted && item->eport != 0) return item->eport;
  return item->wanted_eport != 0 ? item->wanted_eport : item->eport;
}

const pcpaddr *pcpc_item_suggested_eaddr(const pcpitem *item) {
  if (item->granted && !pcpaddr_is_unspecified(&item->eaddr)) return &item->eaddr;
  return pcpc_item_wanted_eaddr(item);
}
