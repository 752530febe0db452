// Per-item reactions to events of the server or of the context, run by
// walks over the items of a context, and the moving of the items of a
// context that is replaced.
#include "lifecycle/reactions.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"

// The server lost its state: nothing of any item is installed there any
// more, the answering item included. An item with remote-peer filters
// whose request was on its way (or answered without them) would be made
// again open to every peer, so a held one sends its whole filter set
// again.
int pcpc_item_epoch_mark(pcpitem *item, void *skip) {
  item->filter_version_installed = 0;
  // (A first request or an errorcheck retry carries the whole set anyway.)
  if (pcpc_extra(item).filters && (item->state == PCPC_STATE_ACTIVE || item->state == PCPC_STATE_RENEWING))
    item->extra->filters_lost = 1;
  if (item != skip && item->state == PCPC_STATE_ACTIVE) item->refresh_pending = 1;
  return 0;
}

int pcpc_item_epoch_refresh(pcpitem *item, void *skip) {
  const bool marked = item != skip && item->refresh_pending && item->state == PCPC_STATE_ACTIVE;
  const bool filters =
      pcpc_extra(item).filters_lost && (item->state == PCPC_STATE_ACTIVE || item->state == PCPC_STATE_RENEWING);
  if (marked || filters) {
    item->refresh_pending = 0;
    if (item->extra != nullptr) item->extra->filters_lost = 0;
    item->filter_version_installed = 0;  // the request carries the whole set
    pcpc_item_execute(item, 1, 0, 0);
  }
  return 0;
}

int pcpc_item_error_news(pcpitem *item, void *) {
  item->error_hold_ms = 0;
  return 0;
}

int pcpc_item_errorcheck_retry(pcpitem *item, void *skip) {
  if (item != skip && item->state == PCPC_STATE_ERRORCHECK && !pcpc_item_retry_held(item)) {
    item->start_time = static_cast<uint32_t>(ctimer_elapsedsecs());
    pcpc_item_execute(item, 1, 0, 0);
  }
  return 0;
}

int pcpc_item_announce_retry(pcpitem *item, void *) {
  // A deactivating item already repeats its deletion; sending it as a
  // request would bring back the mapping its owner gave up.
  if (item->proxy_error_ignored && !pcpc_reply_pending(item) && item->state != PCPC_STATE_DEACTIVATING)
    pcpc_item_execute(item, 1, 0, 0);
  return 0;
}

int pcpc_item_network_error_steps(pcpitem *item, void *) {
  pcpc_item_network_failed(item);
  return 0;
}

int pcpc_item_update_internal_address(pcpitem *item, void *) {
  if (!item->iaddr_is_local || !item->ctx) return 0;
  if (item->state == PCPC_STATE_FREEING) {
    bugmsg("%s: is state freeing (update internal address)", pcpc_item_name(item));
    return 0;
  }
  item->iaddr = item->ctx->local_addr;
  switch (item->state) {
    case PCPC_STATE_ACTIVATING:
    case PCPC_STATE_ACTIVE:
    case PCPC_STATE_RENEWING:
    case PCPC_STATE_ERRORCHECK:
      pcpc_item_execute(item, 1, 0, 0);  // again from the new address
      break;
    case PCPC_STATE_DEACTIVATING:
      // The mapping of the old address counts as removed.
      item->result_code = PCP_RESULT_SUCCESS;
      pcpc_item_dispose(item, PCPRESULT_OK);
      break;
    default:
      break;
  }
  return 0;
}

int pcpc_item_shutdown(pcpitem *item, void *) {
  pcpc_item_dispose(item, PCPRESULT_SHUTDOWN);
  return 0;
}

int pcpc_item_unsupp_version(pcpitem *item, void *) {
  if (ctransmit_runtime_is_running(&item->rt)) {
    item->result_code = PCP_RESULT_UNSUPP_VERSION;
    pcpc_item_dispose(item, PCPRESULT_ERROR);
  }
  return 0;
}

// Moving the items of a context that is replaced by one of the other
// transport kind, and ending them when no replacement could be made.
pcpitem *pcpc_ctx_take_items(pcpc_ctx *ctx) {
  pcpc_transport *transport = ctx->transport;
  pcpitem *head = nullptr;
  pcpitem *tail = nullptr;
  // Items of other contexts of the same transport go back in their order.
  pcpitem *next;
  // Requests that wait for the window leave now, so that each item has its
  // retransmission runtime on the new transport.
  pcpc_transport_flush(transport);
  for (pcpitem *item = pcpc_item_list_take_all(transport); item; item = next) {
    next = item->next;
    if (item->ctx != ctx) {
      pcpc_item_list_append(transport, item);
      continue;
    }
    item->ctx = nullptr;
    item->next = nullptr;
    if (tail)
      tail->next = item;
    else
      head = item;
    tail = item;
  }
  // Whatever the context remembered of its items is stale now.
  ctx->epoch_item = nullptr;
  return head;
}

void pcpc_ctx_adopt_items(pcpc_ctx *ctx, pcpitem *list) {
  unsigned long count = 0;
  pcpitem *next;
  for (pcpitem *item = list; item; item = next) {
    next = item->next;
    item->ctx = ctx;
    item->proxy = ctx->proxy != 0;
    pcpc_item_list_append(ctx->transport, item);
    ++count;
  }
  // Items that follow the context's own address take the new one. Only the
  // adopted items are visited, also when a callback adds or ends items.
  pcpitem *item = list;
  for (unsigned long i = 0; i < count && item; ++i, item = next) {
    next = item->next;
    if (item->ctx == ctx) pcpc_item_update_internal_address(item, nullptr);
  }
}

void pcpc_items_drop(pcpitem *list) {
  pcpitem *next;
  for (pcpitem *item = list; item; item = next) {
    next = item->next;
    item->next = nullptr;
    item->ctx = nullptr;
    if (item->state != PCPC_STATE_DELETING && item->state != PCPC_STATE_FREEING)
      pcpc_item_dispose(item, PCPRESULT_RESOURCE_PROBLEM);
  }
}
