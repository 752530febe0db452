#include "own_status.h"

#include <unistd.h>
#include <zvrt/zvrt.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace pcpc {
namespace {

zelipc *g_ipc = nullptr;
OwnItemLister g_lister = nullptr;

void fill(const OwnItem &own, pcpitemstatus *s) {
  const pcpitem *item = own.item;
  s->uniqid = pcpc_item_get_uniqid(item);
  s->is_map = pcpc_item_is_map(item) ? 1 : 0;
  s->itemtype = pcpc_item_get_itemtype(item);
  s->protocol = static_cast<uint8_t>(pcpc_item_get_protocol(item));
  pcpc_item_get_internal(item, &s->iaddr, &s->iport);
  pcpc_item_get_caddr(item, &s->caddr);
  uint16_t count = s->is_map ? pcpc_map_get_portrange(item) : 0;
  s->iport_end = count ? static_cast<uint16_t>(s->iport + count - 1) : s->iport;
  s->ifacenr = pcpc_item_get_ifacenr(item);
  s->use_ifaceaddr = pcpc_item_ifaceaddr_used(item) ? 1 : 0;
  if (s->is_map) {
    s->iprefixlen = static_cast<uint8_t>(pcpc_map_get_internal_prefixlen(item));
    s->eprefixlen = static_cast<uint8_t>(pcpc_map_get_internal_reply_prefixlen(item));
  } else {
    pcpc_item_get_remote(item, &s->raddr, &s->rport);
  }
  const char *desc = pcpc_item_get_desc(item);
  if (desc && std::strcmp(desc, "<no desc>") != 0) {
    if (char *copy = zv_strdup(desc)) {
      zv_free(s->desc);
      s->desc = copy;
    }
  }
  s->lifetime = pcpc_item_get_wanted_lifetime(item);
  s->proxy_error_ignored = pcpc_item_proxy_error_ignored(item) ? 1 : 0;
  s->flags = pcpc_item_get_flags(item) & 7;
  s->state = own.state;
  if (own.state == pcpitemstate_error) {
    uint8_t code = 0;
    pcpc_item_get_info(item, &code, nullptr, nullptr, nullptr);
    s->result = own.result;
    s->result_code = code;
  } else if (own.state == pcpitemstate_active) {
    pcpc_item_get_external(item, &s->eaddr, &s->eport);
    uint16_t got = 0;
    if (s->is_map) pcpc_item_get_portset(item, &got, nullptr, nullptr);
    s->eport_end = got ? static_cast<uint16_t>(s->eport + got - 1) : s->eport;
  }
}

void on_request(zelipc *ipc, const char *, const void *, size_t, void *) {
  for (const OwnItem &own : g_lister()) {
    pcpitemstatus *s = pcpitemstatus_getcfg();
    if (!s) return;
    fill(own, s);
    pcpitemstatus_event_send(ipc, "libpcp_itemstatus", s);
    pcpitemstatus_free(s);
  }
}

}  // namespace

bool own_status_start(OwnItemLister lister) {
  char name[128];
  std::snprintf(name, sizeof name, "%s-pcp-%lu", zelcsock_pgmname(), static_cast<unsigned long>(gettid()));
  g_lister = lister;
  g_ipc = zelipc_create(name);
  if (!g_ipc) return false;
  if (zelipc_event_register_notifier(g_ipc, "libpcp_send_itemstatus", on_request, nullptr) < 0) {
    own_status_stop();
    return false;
  }
  return true;
}

void own_status_stop() {
  if (!g_ipc) return;
  zelipc_event_unregister_notifier(g_ipc, "libpcp_send_itemstatus");
  zelipc_destroy(g_ipc);
  g_ipc = nullptr;
}

}  // namespace pcpc
