// Ending an item: disposal, unlinking and the deferred deletion.
#pragma once

#include "core/records.h"

// Ends the item now with `result`: out of its list, status published,
// deleted_callback, record released. Nothing when already ending.
void pcpc_item_dispose(pcpitem *item, pcpresult result);

// Releases the record (pcpc_item_free); a place in its transport's send
// window that it held goes to the next request waiting.
void pcpc_item_release(pcpitem *item);

// Handler of the zero-second timer of a deletion that sends nothing.
void pcpc_item_deferred_delete(ctimer *timer, void *item);
