// Proxy mode, the caller's callbacks and the relays the contexts call.
#include <initializer_list>

#include "core/state.h"
#include "serverlist/serverlist.h"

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
