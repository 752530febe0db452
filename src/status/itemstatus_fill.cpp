// Filling a status record from an item: what it maps, its state, what the
// server granted.
#include <arpa/inet.h>
#include <zvrt/log.h>
#include <zvrt/mem.h>

#include <cstring>

#include "items/item.h"
#include "status/itemstatus.h"

namespace {

// The item holds prefix lengths of IPv4 addresses in IPv4-mapped form
// (96 + n); records count IPv4 bits. A stored length below 96 cannot come
// from an IPv4 prefix and is passed on as it is rather than wrapped round.
uint8_t ipv4_prefixlen(uint8_t stored) {
  return stored >= 96 ? static_cast<uint8_t>(stored - 96) : stored;
}

// The last port of a range of `count` ports from `first` (16-bit).
uint16_t range_end(uint16_t first, uint16_t count) {
  return count ? static_cast<uint16_t>(first + count - 1) : first;
}

void fill_outcome(const pcpitem *item, pcpitemstatus *status) {
  status->state = pcpitemstate_error;
  status->result = static_cast<int32_t>(item->result);
  status->result_code = item->result_code;
}

// Replaces the record's (empty) description with a copy of the item's.
void fill_desc(const pcpitem *item, pcpitemstatus *status) {
  if (!pcpc_extra(item).desc) return;
  size_t len = strnlen(pcpc_extra(item).desc, pcpc_extra(item).desclen);
  char *copy = static_cast<char *>(zv_malloc(len + 1));
  if (!copy) {
    errmsg("pcpc_item_publish_status: %s: description not copied", pcpc_item_name(item));
    return;
  }
  std::memcpy(copy, pcpc_extra(item).desc, len);
  copy[len] = '\0';
  zv_free(status->desc);
  status->desc = copy;
}

}  // namespace

void pcpc_item_status_fill(const pcpitem *item, int as_error, pcpitemstatus *status) {
  pcpc_item_status_fill_fields(item, as_error, status);
  fill_desc(item, status);
}

void pcpc_item_status_fill_fields(const pcpitem *item, int as_error, pcpitemstatus *status) {
  status->uniqid = item->uniqid;
  status->is_map = item->opcode == PCPC_OPCODE_MAP ? 1 : 0;
  status->itemtype = static_cast<int32_t>(item->itemtype);
  status->protocol = item->protocol;
  pcpaddr2inaddr(pcpc_extra(item).caddr_set ? &pcpc_extra(item).caddr : &item->iaddr, &status->caddr);
  pcpaddr2inaddr(&item->iaddr, &status->iaddr);
  status->iport = ntohs(item->iport);
  status->iport_end = range_end(status->iport, pcpc_extra(item).portset_wanted);
  status->ifacenr = (item->ifaceflags & PCPC_IFACE_USED_IFACENR) ? item->used_ifacenr : pcpc_item_get_ifacenr(item);
  status->use_ifaceaddr = (item->ifaceflags & PCPC_IFACE_USE_IFACEADDR) ? 1 : 0;
  status->iprefixlen = item->iprefixlen;
  status->eprefixlen = item->reply_prefixlen;
  if (item->opcode == PCPC_OPCODE_PEER) {
    pcpaddr2inaddr(&pcpc_extra(item).raddr, &status->raddr);
    status->rport = ntohs(pcpc_extra(item).rport);
  }
  status->lifetime = item->wanted_lifetime < INFINITE_LIFETIME ? item->wanted_lifetime : INFINITE_LIFETIME;
  status->proxy_error_ignored = item->proxy_error_ignored ? 1 : 0;
  status->flags = item->cfgflags & 7;
  if (status->iaddr.family == AF_INET) {
    status->iprefixlen = ipv4_prefixlen(status->iprefixlen);
    status->eprefixlen = ipv4_prefixlen(status->eprefixlen);
  }

  if (as_error) {
    fill_outcome(item, status);
    return;
  }
  switch (item->state) {
    case PCPC_STATE_ALLOCATED:
    case PCPC_STATE_DEACTIVATING:
    case PCPC_STATE_DELETING:
    case PCPC_STATE_FREEING:
      status->state = pcpitemstate_not_active;
      break;
    case PCPC_STATE_ACTIVATING:
      status->state = pcpitemstate_activating;
      break;
    case PCPC_STATE_ACTIVE:
    case PCPC_STATE_RENEWING:
      status->state = pcpitemstate_active;
      pcpaddr2inaddr(&item->eaddr, &status->eaddr);
      status->eport = ntohs(item->eport);
      status->eport_end = range_end(status->eport, pcpc_extra(item).portset_got);
      break;
    case PCPC_STATE_ERRORCHECK:
      fill_outcome(item, status);
      break;
    default:
      break;  // an unknown state keeps the default
  }
}
