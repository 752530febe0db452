// The per-thread netlink record and its end with the thread.
#include "core/state.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "netlink/nl.h"

namespace {

cthreadmem_key *nl_key = nullptr;

}  // namespace

int pcpc_nl_key_create() {
  return cthreadmem_create_key(&nl_key, sizeof(pcpc_nl_thread), nullptr, pcpc_nl_thread_free);
}

void pcpc_nl_key_delete() {
  cthreadmem_delete_key(nl_key);
  nl_key = nullptr;
}

pcpc_nl_thread *pcpc_nl_get_thread() {
  return static_cast<pcpc_nl_thread *>(cthreadmem_get_specific(nl_key));
}

void pcpc_nl_thread_free(void *record) {
  auto *nl = static_cast<pcpc_nl_thread *>(record);
  if (nl->transport == nullptr) return;
  pcpitem *next;
  for (pcpitem *item = pcpc_item_list_take_all(nl->transport); item != nullptr; item = next) {
    next = item->next;
    // Out of the list already: released as a detached item. Contexts are
    // not touched here (the library state's destructor ran before).
    item->ctx = nullptr;
    pcpc_item_release(item);
  }
  zv_free(nl->transport);
  nl->transport = nullptr;
}
