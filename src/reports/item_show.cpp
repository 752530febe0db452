// The multi-line report of one item. Time differences are taken in 32-bit
// unsigned arithmetic: a time in the future or never set shows as a large
// number.
#include <arpa/inet.h>

#include "items/item.h"

namespace {

unsigned long secs_between(unsigned long later, unsigned long earlier) {
  return static_cast<uint32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

unsigned short host_port(uint16_t net) {
  return ntohs(net);
}

void show_first_line(const pcpitem *item, zvrt_printf_fn out, void *arg, unsigned long now) {
  bool peer = item->opcode == PCPC_OPCODE_PEER;
  out(arg, "%s %s %s", peer ? "PEER" : "MAP ", pcpc_proto_name(item->protocol), pcpaddr2str(&item->iaddr));
  if (int len = pcpc_map_get_internal_prefixlen(item); len != 0)
    out(arg, "/%d", len);
  else if (item->iport != 0)
    out(arg, ":%hu", host_port(item->iport));
  out(arg, " %s", pcpaddr2str(&item->eaddr));
  if (int len = pcpc_map_get_internal_reply_prefixlen(item); len != 0)
    out(arg, "/%d", len);
  else if (item->iport != 0)
    out(arg, ":%hu", host_port(item->eport));
  if (peer) out(arg, " => %s:%hu", pcpaddr2str(&pcpc_extra(item).raddr), host_port(pcpc_extra(item).rport));
  out(arg, ", lifetime %lu secs", static_cast<unsigned long>(item->lifetime));
  const char *word = item->proxy ? "expire" : "renew";
  ctimer *timer = item->timer;
  if (timer != nullptr && ctimer_is_running(&timer))
    out(arg, ", %s in %lu secs\n", word, secs_between(ctimer_endsecs_internal(&timer, 2), now));
  else
    out(arg, ", %s off\n", word);
}

void show_settings(const pcpitem *item, zvrt_printf_fn out, void *arg) {
  out(arg, "    wanted %s:%hu\n", pcpaddr2str(pcpc_item_wanted_eaddr(item)), host_port(item->wanted_eport));
  out(arg, "    uniqid %lu", static_cast<unsigned long>(item->uniqid));
  uint32_t cfg = item->cfgflags;
  if (cfg & (PCPC_CFG_PREFER_FAILURE | PCPC_CFG_ONLY_LOCAL | PCPC_CFG_IGNORE_PROXY_ERRORS)) {
    out(arg, ", cfgflags");
    if (cfg & PCPC_CFG_PREFER_FAILURE) out(arg, " prefer_failure");
    if (cfg & PCPC_CFG_ONLY_LOCAL) out(arg, " only_local");
    if (cfg & PCPC_CFG_IGNORE_PROXY_ERRORS) out(arg, " ignore_proxy_errors");
  }
  if (item->proxy_error_ignored) out(arg, ", stflags PROXY_ERROR_IGNORED");
  out(arg, "\n");

  uint8_t iff = item->ifaceflags;
  if (iff & (PCPC_IFACE_IFACENR | PCPC_IFACE_USE_IFACEADDR | PCPC_IFACE_USED_IFACENR)) {
    const char *sep = "    ";
    if (iff & PCPC_IFACE_IFACENR) {
      out(arg, "%sifacenr %hu", sep, static_cast<unsigned short>(pcpc_extra(item).ifacenr));
      sep = ", ";
    }
    if (iff & PCPC_IFACE_USE_IFACEADDR) {
      out(arg, "%suse_ifaceaddr", sep);
      sep = ", ";
    }
    if (iff & PCPC_IFACE_USED_IFACENR)
      out(arg, "%sused_ifacenr %hu", sep, static_cast<unsigned short>(item->used_ifacenr));
    out(arg, "\n");
  }

  if (item->group != nullptr || pcpc_extra(item).desc != nullptr) {
    out(arg, "   ");
    if (item->group != nullptr) out(arg, " group \"%s\"", item->group->name);
    if (pcpc_extra(item).desc != nullptr) out(arg, " desc \"%s\"", pcpc_extra(item).desc);
    out(arg, "\n");
  }

  out(arg, "    nonce %08lx%08lx%08lx %s\n", static_cast<unsigned long>(ntohl(item->nonce[0])),
      static_cast<unsigned long>(ntohl(item->nonce[1])), static_cast<unsigned long>(ntohl(item->nonce[2])),
      pcpc_state_name(item->state));
}

void show_options(const pcpitem *item, zvrt_printf_fn out, void *arg) {
  for (const pcpc_filter *f = pcpc_extra(item).filters; f != nullptr; f = f->next)
    out(arg, "    <= %s/%hu port %hu\n", pcpaddr2str(&f->addr), static_cast<unsigned short>(f->prefixlen),
        host_port(f->port));
  if (item->opcode == PCPC_OPCODE_MAP) {
    if (item->filter_version_wanted != 0 || item->filter_version_sent != 0 || item->filter_version_installed != 0 ||
        pcpc_extra(item).filters != nullptr)
      out(arg, "    filter version: wanted %lu sent %lu installed %lu\n",
          static_cast<unsigned long>(item->filter_version_wanted),
          static_cast<unsigned long>(item->filter_version_sent),
          static_cast<unsigned long>(item->filter_version_installed));
    if (pcpc_extra(item).portset_wanted != 0) {
      const char *parity = pcpc_extra(item).portset_parity_got ? "p" : "";
      out(arg, "    port set: wanted %u%s got %u%s (%u)\n", static_cast<unsigned>(pcpc_extra(item).portset_wanted),
          parity, static_cast<unsigned>(pcpc_extra(item).portset_got), parity,
          static_cast<unsigned>(host_port(pcpc_extra(item).portset_first)));
    }
  }
  if (pcpc_extra(item).caddr_set && !pcpaddr_equal(&pcpc_extra(item).caddr, &item->iaddr))
    out(arg, "    caddr %s\n", pcpaddr2str(&pcpc_extra(item).caddr));
  if (item->result_code != 0)
    out(arg, "    result_code %u: %s\n", static_cast<unsigned>(item->result_code),
        pcpresult_code2str(item->result_code));
}

void show_times(const pcpitem *item, zvrt_printf_fn out, void *arg, unsigned long now) {
  out(arg, "    wanted_lifetime %lu lifetime %lu\n", static_cast<unsigned long>(item->wanted_lifetime),
      static_cast<unsigned long>(item->lifetime));
  // The errorcheck runtime keeps the send count of the item.
  unsigned long nsent = ctransmit_runtime_sendcount(pcpc_item_ec(item));
  if (ctransmit_runtime_is_running(pcpc_item_ec(item))) {
    out(arg, "    error check %lu,", nsent);
    ctransmit_runtime_output_infotext(pcpc_item_ec(item), out, arg);
    out(arg, "\n");
  }
  if (ctransmit_runtime_is_running(&item->rt)) {
    out(arg, "    retrans %lu,", nsent);
    ctransmit_runtime_output_infotext(&item->rt, out, arg);
    out(arg, "\n");
  }
  out(arg, "    age %lu lasttime %lu endtime %lu nsent %lu\n", secs_between(now, item->start_time),
      secs_between(now, item->lasttime), secs_between(item->endtime, now), nsent);
  out(arg, "    last actions: req %lu%s reply %lu (secs ago)\n", secs_between(now, item->last_req),
      item->last_req_error ? " (error)" : "", secs_between(now, item->last_reply));
}

}  // namespace

int pcpc_item_show(const pcpitem *item, zvrt_printf_fn out, void *arg) {
  unsigned long now = ctimer_elapsedsecs();
  show_first_line(item, out, arg, now);
  show_settings(item, out, arg);
  show_options(item, out, arg);
  show_times(item, out, arg, now);
  return 0;
}
