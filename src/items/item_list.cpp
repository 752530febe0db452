// The transport's singly linked item list with a tail pointer.
#include "items/item_list.h"

void pcpc_item_list_append(pcpc_transport *transport, pcpitem *item) {
  item->next = nullptr;
  if (transport->items == nullptr)
    transport->items = item;
  else
    transport->items_tail->next = item;
  transport->items_tail = item;
}

bool pcpc_item_list_remove(pcpc_transport *transport, pcpitem *item) {
  pcpitem *prev = nullptr;
  for (pcpitem *p = transport->items; p != nullptr; prev = p, p = p->next) {
    if (p != item) continue;
    if (prev == nullptr)
      transport->items = p->next;
    else
      prev->next = p->next;
    if (transport->items_tail == p) transport->items_tail = prev;
    return true;
  }
  return false;
}

int pcpc_item_list_walk(pcpc_transport *transport, pcpc_walker fn, void *arg) {
  pcpitem *next;
  for (pcpitem *p = transport->items; p != nullptr; p = next) {
    next = p->next;
    int r = fn(p, arg);
    if (r != 0) return r;
  }
  return 0;
}

pcpitem *pcpc_item_list_find(const pcpc_transport *transport, pcpc_item_match match, const void *arg) {
  for (pcpitem *p = transport->items; p != nullptr; p = p->next)
    if (match(p, arg)) return p;
  return nullptr;
}

pcpitem *pcpc_item_list_head(const pcpc_transport *transport) {
  return transport->items;
}

pcpitem *pcpc_item_list_take_all(pcpc_transport *transport) {
  pcpitem *head = transport->items;
  transport->items = nullptr;
  transport->items_tail = nullptr;
  return head;
}
