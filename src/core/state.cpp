// The per-thread library state: its thread slot, the debug handle and the
// thread's bus channel.
#include "core/state.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

cthreadmem_key *state_key = nullptr;
std::mutex debug_mu;
int library_debug = -1;  // the library's handle "pcp"; guarded by debug_mu

}  // namespace

libpcp_state *libpcp_get_state() {
  return static_cast<libpcp_state *>(cthreadmem_get_specific(state_key));
}

int libpcp_debug_handle() {
  std::lock_guard<std::mutex> lock(debug_mu);
  if (library_debug == -1) library_debug = debug_gethandle("pcp");
  return library_debug;
}

void libpcp_state_slot_create(void *(*ctor)(), void (*dtor)(void *)) {
  cthreadmem_create_key(&state_key, sizeof(libpcp_state), ctor, dtor);
}

void libpcp_state_slot_delete() {
  cthreadmem_delete_key(state_key);
  state_key = nullptr;
}

zelipc *libpcp_ensure_ipc() {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return nullptr;
  if (st->ipc != nullptr) return st->ipc;
  char libpcp_channel_name[128];
  std::snprintf(libpcp_channel_name, sizeof libpcp_channel_name, "%s-pcp-%lu", zelcsock_pgmname(),
                static_cast<unsigned long>(gettid()));
  st->ipc = zelipc_create(libpcp_channel_name);
  if (st->ipc == nullptr) errmsg("zelipc_create(%s): failed", libpcp_channel_name);
  return st->ipc;
}
