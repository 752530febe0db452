// The item list of a transport: every item of every context that uses the
// transport, in order of appending, linked through pcpitem::next (and
// pcpitem::prev, for removal in constant time), with an index of the items
// by nonce for the matching of answers.
//
// Callers go through these functions only; the list fields of pcpitem
// (next, prev, list) and the transport's items, items_tail and index
// belong to them. A nonce changes through pcpc_item_list_set_nonce only,
// so that the index stays in step.
#pragma once

#include "core/records.h"

// Appends the item at the tail (O(1); the index grows now and then).
void pcpc_item_list_append(pcpc_transport *transport, pcpitem *item);

// Unlinks the item (O(1)); its own `next` is left as it was, so that a walk
// that already read it goes on. False when the item is not in this list.
bool pcpc_item_list_remove(pcpc_transport *transport, pcpitem *item);

// Calls fn for every item in list order, reading each item's successor
// before the call, so that fn may unlink or release the item it was given
// (but no other). Stops at the first non-zero result and returns it.
int pcpc_item_list_walk(pcpc_transport *transport, pcpc_walker fn, void *arg);

// The first item in list order for which match(item, arg) is true; null
// when none.
typedef bool (*pcpc_item_match)(const pcpitem *item, const void *arg);
pcpitem *pcpc_item_list_find(const pcpc_transport *transport, pcpc_item_match match, const void *arg);

// The first item in list order whose nonce equals `nonce` and for which
// match(item, arg) is true; null when none. Answered by the nonce index,
// or by searching the list while the transport has no index table.
// Fetches into the cache what a lookup of the nonce reads: its slot's
// hashes and item pointers (near false), then the item that the first
// slot with the nonce's hash holds, the one a lookup will most likely find
// (near true); near reads only index memory that near false fetched.
void pcpc_item_list_prefetch_nonce(const pcpc_transport *transport, const uint32_t nonce[3], bool near);
pcpitem *pcpc_item_list_find_nonce(const pcpc_transport *transport, const uint32_t nonce[3], pcpc_item_match match,
                                   const void *arg);

// The first item, or null.
pcpitem *pcpc_item_list_head(const pcpc_transport *transport);

// The transport whose list begins with the item; null for none and for an
// item that is not the head of a list.
pcpc_transport *pcpc_item_list_of_head(const pcpitem *head);

// Detaches the whole list and returns its head (the items keep their
// `next` links); the transport's list is empty afterwards.
pcpitem *pcpc_item_list_take_all(pcpc_transport *transport);

// Sets the item's nonce; an item in a list is indexed by the new one and
// keeps its place in the list.
void pcpc_item_list_set_nonce(pcpitem *item, const uint32_t nonce[3]);

// The send window's queue of items waiting for room, in order. The item
// list keeps it in step: an item that leaves the list leaves the queue and
// gives up its place in flight; pcpc_item_list_take_all empties both.
void pcpc_sendq_push(pcpc_transport *transport, pcpitem *item);
// The first waiting item, taken off the queue; null when none waits.
pcpitem *pcpc_sendq_pop(pcpc_transport *transport);
// Takes the item off the queue, or out of flight; true when it held a
// place in flight.
bool pcpc_sendq_leave(pcpc_transport *transport, pcpitem *item);

// Takes the item out of its context's transport list (ctx becomes none;
// the context forgets it as the item that revealed an epoch change).
// Returns the transport it left, whose send window may now have room; null
// when the item had no context or was not in the list (logged).
pcpc_transport *_pcpc_item_remove(pcpitem *item);
