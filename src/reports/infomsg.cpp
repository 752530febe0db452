// The one-line summary of an item event, kept in the trace ring.
#include <cstdarg>
#include <cstdio>

#include "items/item.h"
#include "reports/reports.h"

namespace {

// A line of at most 511 characters; parts that don't fit are cut.
struct line {
  char text[512];
  size_t len = 0;

  line() { text[0] = '\0'; }

  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len >= sizeof text - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text + len, sizeof text - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    len += static_cast<size_t>(n);
    if (len > sizeof text - 1) len = sizeof text - 1;
  }
};

}  // namespace

void libpcp_complete_infomsg(const char *event, const pcpitem *item, pcpresult result) {
  bool map = item->opcode != PCPC_OPCODE_PEER;
  inaddr internal{};
  uint16_t iport = 0;
  pcpc_item_get_internal(item, &internal, &iport);
  line l;
  l.add("%-4s %-8s %-8s %s [%s]", map ? "MAP" : "PEER", event, pcpitemtype2str(static_cast<int>(item->itemtype)),
        pcpc_proto_name(item->protocol), csock_inaddr2str(&internal, 0));
  if (int len = pcpc_map_get_internal_prefixlen(item); len != 0) {
    l.add("/%d", len);
  } else if (iport != 0) {
    l.add(":%hu", iport);
    if (pcpc_extra(item).portset_wanted != 0) l.add("-%d", iport + pcpc_extra(item).portset_wanted - 1);
  }
  l.add(" iface %d", pcpc_extra(item).ifacenr);
  if (item->ifaceflags & PCPC_IFACE_USE_IFACEADDR) l.add(" use_ifaceaddr");
  l.add(" \"%s\"", pcpc_item_get_desc(item));
  if (result != PCPRESULT_OK) {
    l.add(" -  %s (%s)", pcpresult2str(result), pcpresult_code2str(item->result_code));
  } else {
    inaddr external{};
    uint16_t eport = 0;
    pcpc_item_get_external(item, &external, &eport);
    l.add(": external [%s]", csock_inaddr2str(&external, 0));
    if (int len = pcpc_map_get_internal_reply_prefixlen(item); len != 0) {
      l.add("/%d", len);
    } else if (iport != 0) {
      l.add(":%hu", eport);
      uint16_t got = 0;
      int parity = 0;
      if (pcpc_item_get_portset(item, &got, nullptr, &parity) == 0 && got != 0)
        l.add("-%hu%s", static_cast<unsigned short>(eport + got - 1), parity ? "p" : "");
    }
    if ((item->cfgflags & PCPC_CFG_ONLY_LOCAL) || item->proxy_error_ignored) l.add(" (local)");
  }
  pcpc_trace_add("%s", l.text);
}
