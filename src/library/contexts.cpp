// The thread's two contexts and groups: reaching them and walking their items.
#include "core/state.h"
#include "items/groups.h"

pcpc_ctx *libpcp_get_ctx_for_family(int family) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return nullptr;
  if (family == AF_INET) return st->ctx_v4;
  if (family == AF_INET6) return st->ctx_v6;
  return nullptr;
}

int libpcp_get_local_address(int family, inaddr *out) {
  pcpc_ctx *ctx = libpcp_get_ctx_for_family(family);
  if (ctx == nullptr) return -1;
  pcpaddr2inaddr(&ctx->local_addr, out);
  return 0;
}

int libpcp_walk_items(pcpc_walker fn, void *arg) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return 0;
  int r = pcpc_walk_items(st->ctx_v4, fn, arg);
  if (r != 0) return r;
  return pcpc_walk_items(st->ctx_v6, fn, arg);
}

int libpcp_walk_items_of_group(pcpc_group *group, pcpc_walker fn, void *arg) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return 0;
  int r = pcpc_walk_items_of_group(st->ctx_v4, group, fn, arg);
  if (r != 0) return r;
  return pcpc_walk_items_of_group(st->ctx_v6, group, fn, arg);
}

pcpc_group *pcpc_get_group(const char *name) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) {
    syserror("pcpc_get_group(%s): malloc failed", name);
    return nullptr;
  }
  return pcpc_group_find_or_add(st->groups, name);
}
