// Releasing an item record.
#include "items/release.h"

#include "frame/state.h"
#include "lifecycle/removal.h"

void pcpc_item_release(pcpitem *item) {
  item->state = PCPC_STATE_FREEING;
  // Releasing a second time (after a disposal) is harmless.
  ctransmit_runtime_free(&item->rt);
  ctimer_free_internal(&item->timer, 2);
  ctransmit_runtime_free(&item->ec);
  if (item->ctx != nullptr) _pcpc_item_remove(item);
  for (pcpc_filter *f = item->filters, *next; f != nullptr; f = next) {
    next = f->next;
    zv_free(f);
  }
  item->filters = nullptr;
  zv_free(item->desc);
  item->desc = nullptr;
  slab_cache_free(libpcp_item_cache(), item);
}
