// What server and context events do to the items of a context. The walk
// callbacks take (item, skip), skip being an item to leave out or none;
// they always return 0 so that the walk visits every item.
#pragma once

#include "core/records.h"

// Active items other than skip: the server lost its state, send again later.
int pcpc_item_epoch_mark(pcpitem *item, void *skip);
// Marked active items other than skip send their request again.
int pcpc_item_epoch_refresh(pcpitem *item, void *skip);
// News from the server (an ANNOUNCE, a restart): what its error answers
// said no longer holds the items' retries back.
int pcpc_item_error_news(pcpitem *item, void *skip);
// Items in errorcheck other than skip send their request again at once,
// unless an error answer's lifetime holds them back.
int pcpc_item_errorcheck_retry(pcpitem *item, void *skip);
// Items whose last answer had an error ignored on its way, without a
// request outstanding, send again.
int pcpc_item_announce_retry(pcpitem *item, void *skip);
// The network towards the server failed (socket error or failed close).
int pcpc_item_network_error_steps(pcpitem *item, void *skip);
// Items that follow the context's own address take the new one.
int pcpc_item_update_internal_address(pcpitem *item, void *skip);
// The context goes away: the item ends with PCPRESULT_SHUTDOWN.
int pcpc_item_shutdown(pcpitem *item, void *skip);
// The server does not speak version 2: items with a request outstanding end.
int pcpc_item_unsupp_version(pcpitem *item, void *skip);

// Detaches every item of ctx into a plain list (ctx none on each).
pcpitem *pcpc_ctx_take_items(pcpc_ctx *ctx);
// Hands a detached list to a new context.
void pcpc_ctx_adopt_items(pcpc_ctx *ctx, pcpitem *list);
// Ends every item of a detached list with PCPRESULT_RESOURCE_PROBLEM.
void pcpc_items_drop(pcpitem *list);
