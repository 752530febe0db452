// The item state machine: sending an item's request, taking the answers the
// transports matched to it, short-term and long-term failures, the item
// timer and the ending of items. The transports are reached through their
// operations table only. This folder may call status/, reports/, items/
// and core/.
#pragma once

#include <cstdint>

#include "core/records.h"

// Computes the lifetime to ask for, moves the state, starts the request
// runtime unless `is_retransmission`, and hands the request to the
// context's transport. `activate` 0 sends the deactivation (lifetime 0).
// Returns the transport's result (0 sent), -1 in states deleting/freeing or
// for a transport without operations or an unknown opcode.
int pcpc_item_execute(pcpitem *item, int activate, uint32_t lifetime_hint, int is_retransmission);
// Ends the item's outstanding request: its retransmission runtime stops
// and it leaves the send window (a place it held goes to the next request
// waiting).
void pcpc_item_stop_request(pcpitem *item);
// Sends the requests that wait, as long as the window has room.
void pcpc_transport_pump(pcpc_transport *transport);
// Sends every request that waits, whatever the window.
void pcpc_transport_flush(pcpc_transport *transport);

// An answer with result code 0 matched the item; `changed` is non-zero
// when the answer changed what the item reports.
void pcpc_item_success(pcpitem *item, uint32_t answer_lifetime, int changed);

// An error answer with PCP result `code` and the error's lifetime (how long
// the same request should not be sent again, capped at
// PCPC_ERROR_HOLD_MAX_S): completes the request; an item that stays in
// errorcheck sends its next retry no earlier than that.
enum : uint32_t { PCPC_ERROR_HOLD_MAX_S = 1800 };
void pcpc_item_error_answer(pcpitem *item, uint8_t code, uint32_t lifetime);
// True while an error answer's lifetime holds the item's retries back.
bool pcpc_item_retry_held(const pcpitem *item);

// The outstanding request ended with `result` and PCP result `code`.
void pcpc_item_complete(pcpitem *item, pcpresult result, uint8_t code);

// True when the failure leaves the item in errorcheck rather than ending it.
bool pcpitem_is_short_term_error(const pcpitem *item, pcpresult result, uint8_t code);

// The reaction to a failed network towards the server: the outstanding
// request counts as unanswered (a deactivation as done).
void pcpc_item_network_failed(pcpitem *item);

// Ending an item: disposal, release and the deferred deletion.
// Ends the item now with `result`: out of its list, status published,
// deleted_callback, record released. Nothing when already ending.
void pcpc_item_dispose(pcpitem *item, pcpresult result);

// Releases the record (pcpc_item_free); a place in its transport's send
// window that it held goes to the next request waiting.
void pcpc_item_release(pcpitem *item);

// Handler of the zero-second timer of a deletion that sends nothing.
void pcpc_item_deferred_delete(ctimer *timer, void *item);

// Code that calls back into the caller in the middle of a transition and
// goes on with the item afterwards holds a watch on it: the watch tells
// whether the item ended (and its record went away) during the callback.
class pcpc_item_watch {
 public:
  explicit pcpc_item_watch(const pcpitem *item);
  ~pcpc_item_watch();
  pcpc_item_watch(const pcpc_item_watch &) = delete;
  pcpc_item_watch &operator=(const pcpc_item_watch &) = delete;

  // True once the item was released while the watch was held.
  bool gone() const { return gone_; }

 private:
  friend void pcpc_item_watch_end(const pcpitem *item);
  const pcpitem *item_;
  pcpc_item_watch *outer_;
  bool gone_ = false;
};

// Tells every watch held on the item that its record is about to go away.
void pcpc_item_watch_end(const pcpitem *item);
