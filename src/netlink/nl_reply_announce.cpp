// Announcements of the kernel: the epoch check of the netlink contexts
// they concern.
#include "ctx/ctx.h"
#include "items/item.h"
#include "netlink/nl.h"
#include "netlink/nl_reply.h"

namespace {

// Contexts checked per round. The epoch check may call back into the
// caller, who may destroy contexts: the matching ones are noted first and
// each is looked up again in the live list before its check.
constexpr size_t ROUND = 8;

bool is_unspecified(const pcpaddr *a) {
  pcpaddr v4, v6;
  pcpaddr_set_unspecified(2, &v4);
  pcpaddr_set_unspecified(10, &v6);
  return pcpaddr_equal(a, &v4) || pcpaddr_equal(a, &v6);
}

bool concerns(const pcpc_ctx *ctx, const pcpaddr *addr, bool unspecified, bool v4) {
  if (!unspecified) return pcpaddr_equal(&ctx->local_addr, addr);
  return pcpaddr_is_v4mapped(&ctx->local_addr) == v4;
}

bool in_list(const pcpc_transport *transport, const pcpc_ctx *ctx) {
  for (const pcpc_ctx *c = transport->contexts; c != nullptr; c = c->next)
    if (c == ctx) return true;
  return false;
}

}  // namespace

void libpcp_nl_announcement(const pcpaddr *addr, uint32_t epoch) {
  const pcpc_nl_thread *nl = pcpc_nl_get_thread();
  if (nl == nullptr || nl->transport == nullptr) return;
  const bool unspecified = is_unspecified(addr);
  const bool v4 = pcpaddr_is_v4mapped(addr);
  // Rounds over the list in its order; `done` counts the matching contexts
  // already checked.
  for (size_t done = 0;;) {
    pcpc_ctx *round[ROUND];
    size_t n = 0, seen = 0;
    for (pcpc_ctx *c = nl->transport->contexts; c != nullptr && n < ROUND; c = c->next) {
      if (!concerns(c, addr, unspecified, v4)) continue;
      if (seen++ >= done) round[n++] = c;
    }
    for (size_t i = 0; i < n; i++) {
      // nl->transport lives as long as the thread.
      if (in_list(nl->transport, round[i])) pcpc_check_epoch(round[i], nullptr, epoch);
    }
    if (n < ROUND) return;
    done += n;
  }
}
