// Netlink contexts: the router's own NAT in the kernel, reached through
// the generic-netlink family "pcp". All netlink contexts of a thread share
// the thread's transport and so one item list.
#include "core/resource.h"
#include "ctx/ctx.h"
#include "items/item.h"
#include "lifecycle/reactions.h"
#include "netlink/nl.h"
#include "netlink/nl_send.h"
#include "reports/debug.h"

namespace {

// The transport is the thread's and stays, with its kernel registration.
void close_context(pcpc_ctx *ctx) {
  for (pcpc_ctx **p = &ctx->transport->contexts; *p != nullptr; p = &(*p)->next) {
    if (*p != ctx) continue;
    *p = ctx->next;
    zv_free(ctx);
    return;
  }
  bugmsg("pcpc_destroy_nl: ctx not in list");
}

// The thread's netlink transport, created and registered with the kernel
// family on first use. A failed registration frees it again, so that the
// next pcpc_create_nl of the thread tries once more.
pcpc_transport *thread_transport() {
  pcpc_nl_thread *nl = pcpc_nl_get_thread();
  if (nl->transport != nullptr) return nl->transport;
  auto *transport = static_cast<pcpc_transport *>(zv_calloc(1, sizeof(pcpc_transport)));
  if (transport == nullptr) {
    pcpc_note_resource_failure();
    errmsg("pcpc_create_nl: malloc() failed");
    return nullptr;
  }
  transport->ops = &pcpc_nl_ops;
  nl->transport = transport;
  if (libpcp_nl_register(nl) != 0) {
    nl->transport = nullptr;
    zv_free(transport);
    return nullptr;
  }
  return transport;
}

}  // namespace

const pcpc_transport_ops pcpc_nl_ops = {
    PCPC_TRANSPORT_NETLINK, libpcp_nl_send_map, libpcp_nl_send_peer, libpcp_nl_send_announce, close_context, nullptr,
};

pcpc_ctx *pcpc_create_nl(const inaddr *local, uint32_t max_lifetime) {
  pcpc_debug_register();
  if (local == nullptr || (local->family != AF_INET && local->family != AF_INET6)) {
    bugmsg("pcpc_create_nl: need a local address");
    return nullptr;
  }
  pcpc_transport *transport = thread_transport();
  if (transport == nullptr) return nullptr;
  auto *ctx = static_cast<pcpc_ctx *>(zv_calloc(1, sizeof(pcpc_ctx)));
  if (ctx == nullptr) {
    pcpc_note_resource_failure();
    errmsg("pcpc_create_nl: malloc() failed");
    return nullptr;
  }
  ctx->max_lifetime = max_lifetime != 0 ? max_lifetime : PCPC_DEFAULT_MAX_LIFETIME;
  ctx->family = local->family;
  inaddr2pcpaddr(local->family, local, &ctx->local_addr);
  ctx->transport = transport;
  pcpc_ctx **tail = &transport->contexts;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = ctx;
  transport->ops->send_announce(ctx);
  return ctx;
}

int pcpc_update_nl(pcpc_ctx *ctx, const inaddr *local) {
  if (local == nullptr || ctx->family != local->family || !pcpc_ctx_is_kind(ctx, PCPC_TRANSPORT_NETLINK)) return 1;
  pcpaddr addr;
  inaddr2pcpaddr(local->family, local, &addr);
  if (pcpaddr_equal(&addr, &ctx->local_addr)) return 0;
  ctx->local_addr = addr;
  pcpc_walk_items(ctx, pcpc_item_update_internal_address, nullptr);
  return 0;
}
