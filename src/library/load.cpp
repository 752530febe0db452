// The work done when the library is loaded and unloaded: the thread slots
// of the library state and of the netlink record, and the item cache.
#include "core/state.h"
#include "csock_pcp/update.h"
#include "items/item.h"
#include "netlink/nl.h"
#include "serverlist/serverlist.h"

namespace {

void *state_ctor() {
  auto *st = static_cast<libpcp_state *>(zv_calloc(1, sizeof(libpcp_state)));
  if (st == nullptr) return nullptr;
  filestrlist_setfilename(&st->serverlist, kServerListPath);
  // Every local user may write to /var/tmp: only a list that root (or this
  // process's user) wrote and nobody else can change is followed.
  filestrlist_require_trusted(&st->serverlist, 1);
  return st;
}

void destroy_slot(pcpc_ctx **slot) {
  pcpc_ctx *ctx = *slot;
  if (ctx == nullptr) return;
  *slot = nullptr;
  pcpc_destroy(ctx);
}

// Groups, callback lists and the bus channel are libpcp_exit's to
// release; the socket attachments outlive it and go with the state.
void state_dtor(void *block) {
  auto *st = static_cast<libpcp_state *>(block);
  filestrlist_free(&st->serverlist);
  ctransmit_runtime_free(&st->reload_rt);
  destroy_slot(&st->ctx_v4);
  destroy_slot(&st->ctx_v6);
  pcpcsock_release_all(st);
  zv_free(st);
}

// The netlink slot is created before the library-state slot. The runtime
// runs the destructors of a thread in reverse order of key creation, so
// the library state (which destroys the contexts and with them walks the
// netlink transport's item list) always goes first and the transport
// after it.
__attribute__((constructor)) void libpcp_load() {
  libzelcsock_init();
  pcpc_nl_key_create();
  libzelcsock_init();
  libpcp_state_slot_create(state_ctor, state_dtor);
  pcpc_item_cache_create();
}

// The slots go before the item cache: their destructors still release
// items into it.
__attribute__((destructor)) void libpcp_unload() {
  libpcp_state_slot_delete();
  pcpc_nl_key_delete();
  pcpc_item_cache_destroy();
}

}  // namespace
