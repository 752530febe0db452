// The item list of a transport: every item of every context that uses the
// transport, in order of allocation, linked through pcpitem::next.
//
// Callers go through these functions only, so that an index can be added
// behind them later.
#pragma once

#include "core/records.h"

// Appends the item at the tail (O(1)).
void pcpc_item_list_append(pcpc_transport *transport, pcpitem *item);

// Unlinks the item; its own `next` is left as it was, so that a walk that
// already read it goes on. False when the item is not in the list.
bool pcpc_item_list_remove(pcpc_transport *transport, pcpitem *item);

// Calls fn for every item in list order, reading each item's successor
// before the call, so that fn may unlink or release the item it was given
// (but no other). Stops at the first non-zero result and returns it.
int pcpc_item_list_walk(pcpc_transport *transport, pcpc_walker fn, void *arg);

// The first item in list order for which match(item, arg) is true; null
// when none.
typedef bool (*pcpc_item_match)(const pcpitem *item, const void *arg);
pcpitem *pcpc_item_list_find(const pcpc_transport *transport, pcpc_item_match match, const void *arg);

// The first item, or null.
pcpitem *pcpc_item_list_head(const pcpc_transport *transport);

// Detaches the whole list and returns its head (the items keep their
// `next` links); the transport's list is empty afterwards.
pcpitem *pcpc_item_list_take_all(pcpc_transport *transport);
