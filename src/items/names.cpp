// Texts of item states, item types, outcomes and items.
#include <arpa/inet.h>

#include <cstdio>

#include "items/item.h"

namespace {

const char *const state_names[] = {"allocated",  "activating",   "active",   "renewing",
                                   "errorcheck", "deactivating", "deleting", "freeing"};

struct itemtype_row {
  const char *name;
  int prio;
};
const itemtype_row itemtypes[] = {
    {"PCP", 5},
    {"UPNP", 2},
    {"IGDPROBE", 0},
    {"FORW", 4},
    {"SELF", 6},
    {"HTTPS", 6},
    {"VOIP", 6},
    {"TR069", 6},
    {"ARGO", 6},
    {"VPN", 6},
    {"PROXY", 3},
    {"LOCAL", 1},
    {"PROXY-LETSENCRYPT", 7},
    {"LETSENCRYPT", 8},
};
constexpr unsigned itemtype_count = sizeof itemtypes / sizeof itemtypes[0];

const char *const result_names[] = {"ok",    "no answer, timeout", "lifetime exceeded", "retransmit exceeded",
                                    "error", "resource_problem",   "shutdown"};

}  // namespace

const char *pcpc_state_name(uint32_t state) {
  return state < sizeof state_names / sizeof state_names[0] ? state_names[state] : "undefined";
}

const char *pcpitemtype2str(int type) {
  unsigned t = static_cast<unsigned>(type);
  return t < itemtype_count ? itemtypes[t].name : "UNKNOWN";
}

int pcpitemtype2prio(int type) {
  unsigned t = static_cast<unsigned>(type);
  return t < itemtype_count ? itemtypes[t].prio : 0;
}

const char *pcpresult2str(int result) {
  unsigned r = static_cast<unsigned>(result);
  return r < sizeof result_names / sizeof result_names[0] ? result_names[r] : "unknown error";
}

const char *pcpc_proto_name(uint32_t protocol) {
  return protocol == 0 ? "IP" : ipproto2str(static_cast<int>(protocol));
}

const char *pcpc_item_name(const pcpitem *item) {
  thread_local char buf[128];
  const char *proto = pcpc_proto_name(item->protocol);
  const char *state = pcpc_state_name(item->state);
  unsigned short iport = ntohs(item->iport);
  bool iface = (item->ifaceflags & PCPC_IFACE_IFACENR) != 0;
  const void *self = item;
  if (item->opcode == PCPC_OPCODE_PEER) {
    unsigned short rport = ntohs(pcpc_extra(item).rport);
    if (iface)
      std::snprintf(buf, sizeof buf, "PEER %s [dsliface%d]:%hu -> %s:%hu (%s) %p", proto, pcpc_extra(item).ifacenr,
                    iport, pcpaddr2str(&pcpc_extra(item).raddr), rport, state, self);
    else
      std::snprintf(buf, sizeof buf, "PEER %s %s:%hu -> %s:%hu (%s) %p", proto, pcpaddr2str(&item->iaddr), iport,
                    pcpaddr2str(&pcpc_extra(item).raddr), rport, state, self);
  } else {
    unsigned short count = pcpc_extra(item).portset_wanted;
    if (iface)
      std::snprintf(buf, sizeof buf, "MAP %s [dsliface%d]:%hu %hu (%s) %p", proto, pcpc_extra(item).ifacenr, iport,
                    count, state, self);
    else
      std::snprintf(buf, sizeof buf, "MAP %s %s:%hu %hu (%s) %p", proto, pcpaddr2str(&item->iaddr), iport, count, state,
                    self);
  }
  return buf;
}
