// Ending items: deletion by the caller, the final disposal, unlinking from
// the transport's item list and the deferred deletion.
#include "lifecycle/removal.h"
#include "items/item.h"
#include "lifecycle/guard.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/renewal.h"
#include "status/itemstatus.h"

namespace {

// Takes the item out of its list; a place it held in flight goes to the
// next request waiting.
void leave_list(pcpitem *item) {
  if (pcpc_transport *left = _pcpc_item_remove(item)) pcpc_transport_pump(left);
}

// The item holds no mapping: it leaves its list now and ends from the next
// turn of the event loop, so that deleted_callback never runs inside
// pcpc_item_delete.
int pcpc_item_delete_at_once(pcpitem *item) {
  ctransmit_runtime_free(&item->rt);
  // The item timer is only stopped: re-arming it below then needs no
  // allocation, so the deletion cannot fail once the item had a timer.
  ctimer_unsetup_internal(&item->timer, 2);
  ctransmit_runtime_free(&item->ec);
  if (item->ctx) leave_list(item);
  item->state = PCPC_STATE_DELETING;
  if (ctimer_setup_internal(nullptr, &item->timer, 2, 0, 0, 1, pcpc_item_deferred_delete, item, 0, 0) < 0)
    errmsg("pcpc_item_delete: %s: will be lost", pcpc_item_name(item));
  return 0;
}

}  // namespace

int pcpc_item_delete(pcpitem *item) {
  switch (item->state) {
    case PCPC_STATE_ALLOCATED:
      if (!item->proxy) return pcpc_item_delete_at_once(item);
      [[fallthrough]];
    case PCPC_STATE_ACTIVATING:
    case PCPC_STATE_ACTIVE:
    case PCPC_STATE_RENEWING:
      pcpc_item_stop_request(item);
      if (item->proxy)
        pcpitem_set_timer(item);
      else
        ctimer_unsetup_internal(&item->timer, 2);
      return pcpc_item_execute(item, 0, 0, 0);
    case PCPC_STATE_ERRORCHECK:
      return pcpc_item_delete_at_once(item);
    case PCPC_STATE_DEACTIVATING:
      return 0;  // the deactivation under way ends the item
    case PCPC_STATE_DELETING:
      errmsg("pcpc_item_delete: %s: called in deleted callback", pcpc_item_name(item));
      return 0;
    default:
      bugmsg("pcpc_item_delete: %s: in status %s", pcpc_item_name(item), pcpc_state_name(item->state));
      return 0;
  }
}

void pcpc_item_deferred_delete(ctimer *, void *arg) {
  auto *item = static_cast<pcpitem *>(arg);
  item->deleted_callback(item, PCPRESULT_OK);
  pcpc_item_watch_end(item);
  pcpc_item_release(item);
}

void pcpc_item_dispose(pcpitem *item, pcpresult result) {
  if (item->state == PCPC_STATE_DELETING || item->state == PCPC_STATE_FREEING) return;
  item->state = PCPC_STATE_DELETING;
  ctransmit_runtime_free(&item->rt);
  ctimer_free_internal(&item->timer, 2);
  ctransmit_runtime_free(&item->ec);
  if (item->ctx) leave_list(item);
  // The error record carries the outcome that ends the item.
  item->result = result;
  if (result != PCPRESULT_OK) pcpc_item_publish_status(item, 1);
  pcpc_item_publish_status(item, 0);
  item->deleted_callback(item, result);
  pcpc_item_watch_end(item);
  pcpc_item_release(item);
}

void pcpc_item_release(pcpitem *item) {
  if (pcpc_transport *left = pcpc_item_free(item)) pcpc_transport_pump(left);
}
