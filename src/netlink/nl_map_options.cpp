// The MAP-only attributes: the filters nest, the port set nest and the
// internal prefix length.
#include <algorithm>

#include "items/item.h"
#include "netlink/nl_attr.h"
#include "netlink/nl_budget.h"
#include "netlink/nl_send.h"

namespace {

// Sizes of one filter entry in the nest, padding included: the entry's
// header, prefix length (4 + 1), port (4 + 2), address (4 + 16).
constexpr size_t FILTER_ENTRY_LEN = 4 + 8 + 8 + 20;
// The clearing entry: its header and a prefix length of 0.
constexpr size_t CLEARING_ENTRY_LEN = 4 + 8;

size_t count_filters(const pcpitem *item) {
  size_t n = 0;
  for (const pcpc_filter *f = pcpc_extra(item).filters; f != nullptr; f = f->next) n++;
  return n;
}

}  // namespace

libpcp_nl_filters_sent libpcp_nl_add_filters(libpcp_nl_msg *msg, pcpitem *item) {
  libpcp_nl_filters_sent out{0, 0};
  if (item->filter_version_wanted == item->filter_version_installed) return out;
  const bool clearing = item->filter_version_installed != 0;
  const size_t nfilters = count_filters(item);
  if (!clearing && nfilters == 0) return out;  // nothing held, nothing wanted
  out.wanted = (clearing ? 1 : 0) + nfilters;

  size_t room = 0;
  if (!libpcp_nl_room(msg, libpcp_nl_tail_len(item, LIBPCP_NL_TAIL_AFTER_FILTERS), &room)) return out;
  bool clear_fits = clearing && room >= CLEARING_ENTRY_LEN;
  if (clear_fits) room -= CLEARING_ENTRY_LEN;
  const size_t filters_fit = clearing && !clear_fits ? 0 : std::min(nfilters, room / FILTER_ENTRY_LEN);
  out.sent = (clear_fits ? 1 : 0) + filters_fit;
  if (out.sent == 0) return out;  // an empty nest would say nothing

  size_t nest = nla_nest_start(msg, LIBPCP_NL_ATTR_FILTERS);
  if (nest == 0) {
    out.sent = 0;
    return out;
  }
  uint16_t position = 1;
  if (clear_fits) {
    size_t entry = nla_nest_start(msg, position++);
    const uint8_t all = 0;
    nla_add(msg, LIBPCP_NL_FILTER_PREFIXLEN, &all, sizeof all);
    nla_nest_end(msg, entry);
  }
  size_t left = filters_fit;
  for (const pcpc_filter *f = pcpc_extra(item).filters; f != nullptr && left != 0; f = f->next, left--) {
    size_t entry = nla_nest_start(msg, position++);
    nla_add(msg, LIBPCP_NL_FILTER_PREFIXLEN, &f->prefixlen, sizeof f->prefixlen);
    nla_add(msg, LIBPCP_NL_FILTER_PORT, &f->port, sizeof f->port);
    nla_add(msg, LIBPCP_NL_FILTER_ADDR, f->addr.b, sizeof f->addr.b);
    nla_nest_end(msg, entry);
  }
  nla_nest_end(msg, nest);
  // A set that did not go out whole is not taken as sent: the next request
  // carries it again.
  if (out.sent == out.wanted) item->filter_version_sent = item->filter_version_wanted;
  return out;
}

void libpcp_nl_add_port_set(libpcp_nl_msg *msg, const pcpitem *item) {
  if (pcpc_extra(item).portset_wanted == 0) return;
  size_t nest = nla_nest_start(msg, LIBPCP_NL_ATTR_PORT_SET);
  if (nest == 0) return;
  nla_add(msg, LIBPCP_NL_PORTSET_SIZE, &pcpc_extra(item).portset_wanted, sizeof pcpc_extra(item).portset_wanted);
  nla_add(msg, LIBPCP_NL_PORTSET_FIRST, &item->iport, sizeof item->iport);
  if (pcpc_extra(item).portset_parity_wanted) nla_add(msg, LIBPCP_NL_PORTSET_PARITY, nullptr, 0);
  nla_nest_end(msg, nest);
}

void libpcp_nl_add_prefixlen(libpcp_nl_msg *msg, const pcpitem *item) {
  if (item->iprefixlen != 0) nla_add(msg, LIBPCP_NL_ATTR_PREFIXLEN, &item->iprefixlen, sizeof item->iprefixlen);
}
