// Proxy mode, the caller's callbacks and the relays the contexts call.
#include <initializer_list>

#include "frame/state.h"

namespace {

// The family of the thread's context, or 0 when it is neither of them.
int family_of(const libpcp_state *st, const pcpc_ctx *ctx) {
  if (ctx == st->ctx_v4) return AF_INET;
  if (ctx == st->ctx_v6) return AF_INET6;
  return 0;
}

void relay(pcpc_ctx *ctx, void (*libpcp_state::*cb)(int)) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr || st->*cb == nullptr || ctx == nullptr) return;
  int family = family_of(st, ctx);
  if (family != 0) (st->*cb)(family);
}

}  // namespace

void libpcp_got_announce_relay(pcpc_ctx *ctx) {
  relay(ctx, &libpcp_state::got_announce_cb);
}

void libpcp_epoch_relay(pcpc_ctx *ctx) {
  relay(ctx, &libpcp_state::epoch_changed_cb);
}

void libpcp_set_proxy_mode(void) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  st->proxy_mode = 1;
  if (st->ctx_v4 != nullptr) pcpc_set_proxy_mode(st->ctx_v4);
  if (st->ctx_v6 != nullptr) pcpc_set_proxy_mode(st->ctx_v6);
}

void libpcp_set_got_announce_cb(libpcp_family_cb cb) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  st->got_announce_cb = cb;
  for (pcpc_ctx *ctx : {st->ctx_v4, st->ctx_v6})
    if (ctx != nullptr) pcpc_set_got_announce_cb(ctx, cb != nullptr ? libpcp_got_announce_relay : nullptr);
}

void libpcp_set_epoch_changed_cb(libpcp_family_cb cb) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  st->epoch_changed_cb = cb;
  for (pcpc_ctx *ctx : {st->ctx_v4, st->ctx_v6})
    if (ctx != nullptr) pcpc_set_epoch_changed_cb(ctx, cb != nullptr ? libpcp_epoch_relay : nullptr);
}

void libpcp_set_pcpserver_changed_cb(libpcp_pcpserver_changed_cb cb) {
  libpcp_state *st = libpcp_get_state();
  if (st != nullptr) st->pcpserver_changed_cb = cb;
}
