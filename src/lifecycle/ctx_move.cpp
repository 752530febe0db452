// Moving the items of a context that is replaced by one of the other
// transport kind, and ending them when no replacement could be made.
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"
#include "lifecycle/removal.h"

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
    item->proxy = ctx->proxy;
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
