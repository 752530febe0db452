// Room left in a command: what the small attributes after a point take.
#include "netlink/nl_budget.h"
#include "items/item.h"

#include <cstring>

#include "netlink/nl_attr.h"

namespace {

constexpr size_t NLA_HEADER = 4;

size_t round4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// Growth of an aligned message by attributes of the given payload sizes:
// each padded but the last.
class growth {
 public:
  void add(size_t payload) { total_ = round4(total_) + NLA_HEADER + payload; }
  // A nest whose members are the added sizes of `members`.
  void add_nest(const growth &members) { add(round4(members.total_)); }
  size_t total() const { return total_; }

 private:
  size_t total_ = 0;
};

}  // namespace

size_t libpcp_nl_tail_len(const pcpitem *item, libpcp_nl_tail_from from) {
  const bool is_map = item->opcode == PCPC_OPCODE_MAP;
  growth g;
  if (from == LIBPCP_NL_TAIL_AFTER_FILTERS && is_map && pcpc_extra(item).portset_wanted != 0) {
    growth members;
    members.add(2);  // size
    members.add(2);  // first internal port
    if (pcpc_extra(item).portset_parity_wanted) members.add(0);
    g.add_nest(members);
  }
  if (item->ifaceflags & PCPC_IFACE_IFACENR) g.add(2);
  if (item->ifaceflags & PCPC_IFACE_USE_IFACEADDR) g.add(0);
  if (item->itemtype != 0) g.add(1);
  if (item->uniqid != 0) g.add(4);
  if (item->cfgflags & PCPC_CFG_ONLY_LOCAL) g.add(0);
  if (item->cfgflags & PCPC_CFG_IGNORE_PROXY_ERRORS) g.add(0);
  if (is_map && item->iprefixlen != 0) g.add(1);
  return g.total();
}

size_t libpcp_nl_msg_len(const libpcp_nl_msg *msg) {
  uint32_t len;
  std::memcpy(&len, msg->buf, sizeof len);
  return len;
}

bool libpcp_nl_room(const libpcp_nl_msg *msg, size_t tail_len, size_t *payload) {
  const size_t start = round4(libpcp_nl_msg_len(msg));
  if (tail_len > LIBPCP_NL_MSG_MAX) return false;
  // With a tail, the attribute's padding counts: the tail starts at the
  // next multiple of 4.
  const size_t limit = tail_len != 0 ? (LIBPCP_NL_MSG_MAX - tail_len) & ~size_t{3} : size_t{LIBPCP_NL_MSG_MAX};
  if (start + NLA_HEADER > limit) return false;
  *payload = limit - start - NLA_HEADER;
  return true;
}
