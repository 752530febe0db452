// Item status: the status record, its serialiser description and its
// publication on the bus, and the callbacks of the thread that receive
// them. This folder may call items/ and core/.
#pragma once

#include <zvrt/ipc.h>

#include <cstddef>

#include "core/records.h"
#include "zorivazed/pcp.h"

// Fills `status` (a record of default values) from the item: as_error
// non-zero reports the item's outcome, 0 its state.
void pcpc_item_status_fill(const pcpitem *item, int as_error, pcpitemstatus *status);
// The same without the description, which it leaves as it is.
void pcpc_item_status_fill_fields(const pcpitem *item, int as_error, pcpitemstatus *status);

// Publishes the item's status as the event "libpcp_itemstatus" when the
// thread has a bus channel; never opens one. Posted without waiting on the
// bus: a state record is made from the item only when it leaves, so an
// item that changes several times before the bus takes it (always within
// one loop turn, more while the bus is slow) is encoded once, with its
// latest state. Outcomes (error records) and the record of its end are
// encoded at once and always reach the receivers.
void pcpc_item_publish_status(pcpitem *item, int as_error);
// The item's record is about to be freed: a state record of it still to be
// made is made now.
void pcpc_item_status_settle(const pcpitem *item);

// Handler of "libpcp_itemstatus": calls every registered callback, in
// registration order, with the received record.
void libpcp_itemstatus_dispatch(const pcpitemstatus *status);

// Handler of "libpcp_send_itemstatus" (registered by libpcp_init): publishes
// the state of every item of the thread. The event data is not used.
void libpcp_send_all_itemstatus(zelipc *ipc, const char *event, const void *payload, size_t len, void *data);
