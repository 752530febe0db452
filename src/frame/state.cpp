// The per-thread library state, the process-wide values and the work done
// when the library is loaded and unloaded.
#include "frame/state.h"

#include <mutex>

#include "csock_pcp/update.h"
#include "netlink/nl.h"
#include "serverlist/serverlist_paths.h"

namespace {

cthreadmem_key *state_key = nullptr;
slab_cache *item_cache = nullptr;

std::mutex debug_mu;
int frame_debug = -1;  // the frame's handle "pcp"; guarded by debug_mu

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
  cthreadmem_create_key(&state_key, sizeof(libpcp_state), state_ctor, state_dtor);
  item_cache = slab_cache_create("pcpitem", sizeof(pcpitem), 0, nullptr, nullptr);
}

// The slots go before the item cache: their destructors still release
// items into it.
__attribute__((destructor)) void libpcp_unload() {
  cthreadmem_delete_key(state_key);
  state_key = nullptr;
  pcpc_nl_key_delete();
  slab_cache_destroy(item_cache);
  item_cache = nullptr;
}

}  // namespace

libpcp_state *libpcp_get_state() {
  return static_cast<libpcp_state *>(cthreadmem_get_specific(state_key));
}

slab_cache *libpcp_item_cache() {
  return item_cache;
}

int libpcp_debug_handle() {
  std::lock_guard<std::mutex> lock(debug_mu);
  if (frame_debug == -1) frame_debug = debug_gethandle("pcp");
  return frame_debug;
}
