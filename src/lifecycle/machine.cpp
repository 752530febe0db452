// The item state machine in one place. An item moves between the states
// allocated, activating, active, renewing, errorcheck, deactivating,
// deleting and freeing; each move is made by the function named for the
// state it enters (item_enter_*), and beside them are the entry points
// that drive them: the caller's requests (activate, renew, delete), the
// sending of a request through the transport's operations with the send
// window of a socket transport, and the completions of a request by an
// answer, an error answer or a failure.
//
// The window bounds the requests in flight by what the client socket's
// receive buffer holds of their answers, so that a burst of requests
// cannot make the server's answers overflow it. A request beyond the
// window waits in order; its retransmission runtime starts only when it
// leaves, as an answer, a given-up request or a removed item frees a
// place. Retransmissions keep the place their request holds.
#include <arpa/inet.h>
#include <algorithm>

#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"
#include "lifecycle/renewal.h"
#include "status/itemstatus.h"

namespace {

// The thread's clock in whole seconds.
uint32_t now_secs() {
  return static_cast<uint32_t>(ctimer_elapsedsecs());
}

// The transitions. Each moves the item into the state it is named for and
// does what entering that state takes; nothing else sets an item's state
// (but the record's release, which marks it freeing).

// The request for a mapping the item does not hold yet goes out; the
// caller sees the item activating.
void item_enter_activating(pcpitem *item) {
  item->state = PCPC_STATE_ACTIVATING;
  pcpc_item_publish_status(item, 0);
}

// The held mapping is asked for again.
void item_enter_renewing(pcpitem *item) {
  item->state = PCPC_STATE_RENEWING;
}

// The deletion of the mapping (lifetime 0) goes out.
void item_enter_deactivating(pcpitem *item) {
  item->state = PCPC_STATE_DEACTIVATING;
}

// The server granted the request: the item holds its mapping from now on.
// `granted` is what the item records of the server having granted it.
void item_enter_active(pcpitem *item, uint8_t granted) {
  item->lasttime = now_secs();
  item->granted = granted;
  item->state = PCPC_STATE_ACTIVE;
  item->refresh_pending = 0;
}

// The request failed for now: the error is published and the errorcheck
// runtime tries again.
void item_enter_errorcheck(pcpitem *item) {
  pcpc_item_publish_status(item, 1);
  item->state = PCPC_STATE_ERRORCHECK;
  pcpc_item_restart_ec(item);
}

// The item ends: it is never sent again, and its deleted_callback is next.
void item_enter_deleting(pcpitem *item) {
  item->state = PCPC_STATE_DELETING;
}

}  // namespace

// Sending an item's request: the lifetime to ask for, the state it moves
// to, the request runtime, the send window and the hand-over to the
// context's transport.
namespace {

// Hands the request with the lifetime to the item's transport; the
// transport's result, -1 when it has no way to send it.
int pcpc_item_send(pcpitem *item, uint32_t lifetime) {
  const pcpc_transport *transport = item->ctx->transport;
  if (!transport || !transport->ops) return -1;
  if (item->opcode == PCPC_OPCODE_MAP) return transport->ops->send_map(item, lifetime);
  if (item->opcode == PCPC_OPCODE_PEER) return transport->ops->send_peer(item, lifetime);
  return -1;
}

// Only a socket transport sets a window.
bool windowed(const pcpc_transport *t) {
  return t && t->window != 0;
}

// The request leaves now (the clock's seconds, read by the caller in this
// call): it holds a place in flight, and unless it is a retransmission its
// runtime starts.
int pcpc_item_launch(pcpitem *item, uint32_t lifetime, bool is_retransmission, uint32_t now) {
  pcpc_transport *t = item->ctx->transport;
  if (!is_retransmission) pcpc_item_start_rt(item);
  if (windowed(t) && item->flow != PCPC_FLOW_IN_FLIGHT && item->list == t) {
    item->flow = PCPC_FLOW_IN_FLIGHT;
    ++t->in_flight;
  }
  pcpc_item_watch watch(item);
  int result = pcpc_item_send(item, lifetime);
  if (watch.gone()) return result;
  item->last_req = now;
  item->last_req_error = result != 0 ? 1 : 0;
  if (item->state == PCPC_STATE_RENEWING) item->renew_sent_ms = zvrt_clock_now_ms();
  return result;
}

}  // namespace

void pcpc_transport_pump(pcpc_transport *t) {
  while (windowed(t) && t->in_flight < t->window) {
    pcpitem *item = pcpc_sendq_pop(t);
    if (!item) return;
    if (item->ctx) pcpc_item_launch(item, item->sendq_lifetime, false, now_secs());
  }
}

void pcpc_transport_flush(pcpc_transport *t) {
  if (!t) return;
  while (pcpitem *item = pcpc_sendq_pop(t))
    if (item->ctx) pcpc_item_launch(item, item->sendq_lifetime, false, now_secs());
}

void pcpc_item_stop_request(pcpitem *item) {
  ctransmit_runtime_stop(&item->rt);
  pcpc_transport *t = item->list;
  if (item->flow == PCPC_FLOW_NONE || !t) return;
  if (pcpc_sendq_leave(t, item)) pcpc_transport_pump(t);
}

namespace {

// pcpc_item_execute at `now`, the clock's seconds read in this call.
int execute_at(pcpitem *item, int activate, uint32_t lifetime_hint, int is_retransmission, uint32_t now) {
  // An item that is ending is never sent again, whatever its lifetime says.
  if (item->state == PCPC_STATE_DELETING || item->state == PCPC_STATE_FREEING) {
    bugmsg("pcpc_item_execute: %s: in status %s", pcpc_item_name(item), pcpc_state_name(item->state));
    return -1;
  }
  pcpc_ctx *ctx = item->ctx;
  if (!ctx) {
    bugmsg("pcpc_item_execute: %s: ctx not set", pcpc_item_name(item));
    return -1;
  }
  if (item->state == PCPC_STATE_ERRORCHECK) item->start_time = now;

  bool deactivate = !activate;
  uint32_t lifetime = 0;
  if (activate) {
    // What is left of the wanted lifetime, never more than the context allows.
    uint32_t computed = ctx->max_lifetime;
    if (item->wanted_lifetime < INFINITE_LIFETIME) {
      uint32_t end = item->start_time + item->wanted_lifetime;
      if (end <= now)
        deactivate = true;
      else
        computed = std::min(end - now, ctx->max_lifetime);
    }
    if (!deactivate) {
      if (lifetime_hint == 0 || lifetime_hint >= computed) {
        if (computed == 0)
          deactivate = true;
        else
          lifetime = computed;
      } else {
        lifetime = lifetime_hint;
      }
    }
    if (!deactivate) {
      switch (item->state) {
        case PCPC_STATE_ALLOCATED:
        case PCPC_STATE_ACTIVATING:
        case PCPC_STATE_DEACTIVATING:
          item_enter_activating(item);
          break;
        case PCPC_STATE_ACTIVE:
        case PCPC_STATE_RENEWING:
          item_enter_renewing(item);
          break;
        default:  // errorcheck stays
          break;
      }
    }
  }
  if (deactivate) {
    item_enter_deactivating(item);
    lifetime = 0;
  }
  pcpc_transport *t = ctx->transport;
  if (windowed(t) && item->flow != PCPC_FLOW_IN_FLIGHT && item->list == t &&
      (item->flow == PCPC_FLOW_QUEUED || t->in_flight >= t->window || t->sendq_head)) {
    // Waits for room; a request already waiting is asked with the newer
    // lifetime and keeps its place.
    ctransmit_runtime_stop(&item->rt);
    item->sendq_lifetime = lifetime;
    pcpc_sendq_push(t, item);
    return 0;
  }
  return pcpc_item_launch(item, lifetime, is_retransmission != 0, now);
}

}  // namespace

int pcpc_item_execute(pcpitem *item, int activate, uint32_t lifetime_hint, int is_retransmission) {
  return execute_at(item, activate, lifetime_hint, is_retransmission, now_secs());
}

// The caller's entries into the state machine: activation, renewal, a
// reported network failure, and the two state queries.
namespace {

// Certificate fetches for port 80 go out with the description that the
// NAT uses to recognise them.
void pcpc_item_mark_letsencrypt(pcpitem *item) {
  if (item->opcode == PCPC_OPCODE_MAP && item->itemtype == PCPITEMTYPE_LETSENCRYPT && item->protocol == 6 &&
      item->wanted_eport == htons(80))
    pcpc_item_set_desc(item, "**letsencrypt**", 0);
}

}  // namespace

int pcpc_item_activate(pcpitem *item) {
  // One reading of the clock for the whole activation, as in a callback.
  const uint32_t now = now_secs();
  item->start_time = now;
  switch (item->state) {
    case PCPC_STATE_ALLOCATED:
      pcpc_item_mark_letsencrypt(item);
      pcpc_item_publish_status(item, 0);
      break;
    case PCPC_STATE_ACTIVATING:
      return 0;
    case PCPC_STATE_ACTIVE:
    case PCPC_STATE_RENEWING:
      // Sent again only when the remote-peer filters changed since.
      if (item->filter_version_sent == item->filter_version_wanted) return 0;
      break;
    case PCPC_STATE_ERRORCHECK:
    case PCPC_STATE_DEACTIVATING:
      break;
    default:
      bugmsg("pcpc_item_activate: %s: in status %s", pcpc_item_name(item), pcpc_state_name(item->state));
      return -1;
  }
  pcpc_item_stop_request(item);
  if (item->proxy)
    pcpitem_set_timer(item);
  else
    ctimer_unsetup_internal(&item->timer, 2);
  bool held = item->state == PCPC_STATE_ACTIVE || item->state == PCPC_STATE_RENEWING;
  pcpc_item_watch watch(item);
  int result = execute_at(item, 1, 0, 0, now);
  if (watch.gone()) return result;
  // A held mapping sent with new filters is a renewal: without a timer its
  // request would wait for an answer forever, so the next renewal point
  // counts it as unanswered.
  if (held && !item->proxy && item->state == PCPC_STATE_RENEWING) pcpitem_set_timer(item);
  return result;
}

int pcpc_item_renew(pcpitem *item, uint32_t new_lifetime) {
  if (item->state == PCPC_STATE_DELETING || item->state == PCPC_STATE_FREEING) {
    bugmsg("pcpc_item_execute: %s: in status %s", pcpc_item_name(item), pcpc_state_name(item->state));
    return -1;
  }
  uint32_t now = now_secs();
  if (!item->proxy && now < item->start_time + 4) return -1;
  if (new_lifetime != 0) {
    item->start_time = now;
    item->wanted_lifetime = new_lifetime;
  }
  pcpc_item_stop_request(item);
  return pcpc_item_execute(item, 1, new_lifetime, 0);
}

void pcpc_item_network_failed(pcpitem *item) {
  switch (item->state) {
    case PCPC_STATE_ACTIVATING:
    case PCPC_STATE_ACTIVE:
    case PCPC_STATE_RENEWING:
    case PCPC_STATE_ERRORCHECK:
      pcpc_item_complete(item, PCPRESULT_NO_ANSWER, PCP_RESULT_NETWORK_FAILURE);
      break;
    case PCPC_STATE_DEACTIVATING:
      // The mapping counts as removed; the item keeps result code 7.
      pcpc_item_complete(item, PCPRESULT_OK, PCP_RESULT_NETWORK_FAILURE);
      break;
    default:
      break;
  }
}

void pcpc_item_network_error(pcpitem *item) {
  if (!item->ctx) {
    bugmsg("pcpc_item_network_error: %s: ctx not set", pcpc_item_name(item));
    return;
  }
  pcpc_item_network_failed(item);
}

int pcpc_reply_pending(const pcpitem *item) {
  return item->state == PCPC_STATE_ACTIVATING || item->state == PCPC_STATE_RENEWING ||
         item->state == PCPC_STATE_ERRORCHECK;
}

int pcpc_item_is_active(const pcpitem *item) {
  return item->state == PCPC_STATE_ACTIVE || item->state == PCPC_STATE_RENEWING;
}

// Answers and failures of an item's request: success, the end of a
// request, and the rule that tells short-term from long-term errors.
namespace {

enum : uint32_t { PCPC_MAX_GRANTED = 86400 };  // granted lifetimes are capped at a day

void pcpc_item_log_state(const char *function, const pcpitem *item) {
  bugmsg("%s: %s: in status %s", function, pcpc_item_name(item), pcpc_state_name(item->state));
}

// Tells the caller that a held mapping changed (changed_callback, else
// status_callback with ok) and publishes the status. False when the item
// ended inside the callback.
bool pcpc_item_report(pcpitem *item, bool prefer_changed) {
  pcpc_item_watch watch(item);
  if (prefer_changed && item->changed_callback)
    item->changed_callback(item);
  else
    item->status_callback(item, PCPRESULT_OK);
  if (watch.gone()) return false;
  pcpc_item_publish_status(item, 0);
  return true;
}

// The item holds its mapping, but its timer could not be armed: nothing
// would renew it. It goes into errorcheck, whose retries renew it (and arm
// the timer again once memory is back), and the caller hears of the
// resource problem; a proxy item, or one whose retries cannot start
// either, ends with it.
void pcpc_item_timer_failed(pcpitem *item) {
  item->result = PCPRESULT_RESOURCE_PROBLEM;
  if (!item->proxy) {
    item_enter_errorcheck(item);
    if (ctransmit_runtime_is_running(pcpc_item_ec(item))) {
      item->status_callback(item, PCPRESULT_RESOURCE_PROBLEM);
      return;
    }
  }
  pcpc_item_dispose(item, PCPRESULT_RESOURCE_PROBLEM);
}

// The request succeeded: the item holds its mapping now.
void pcpc_item_complete_ok(pcpitem *item, uint8_t code) {
  item->result = PCPRESULT_OK;
  switch (item->state) {
    case PCPC_STATE_ERRORCHECK:
      ctransmit_runtime_stop(pcpc_item_ec(item));
      [[fallthrough]];
    case PCPC_STATE_ACTIVATING:
      item_enter_active(item, item->lifetime != 0 ? 1 : item->granted);
      item->result_code = code;
      if (pcpitem_set_timer(item) == PCPC_TIMER_FAILED) {
        pcpc_item_timer_failed(item);
        break;
      }
      pcpc_item_publish_status(item, 0);
      item->status_callback(item, PCPRESULT_OK);
      break;
    case PCPC_STATE_ACTIVE:
    case PCPC_STATE_RENEWING:
      if (item->lifetime == 0) {
        pcpc_item_dispose(item, PCPRESULT_OK);
        break;
      }
      item_enter_active(item, 1);
      if (pcpitem_set_timer(item) == PCPC_TIMER_FAILED) pcpc_item_timer_failed(item);
      break;
    case PCPC_STATE_DEACTIVATING:
      item->result_code = code;
      pcpc_item_dispose(item, PCPRESULT_OK);
      break;
    default:
      break;
  }
}

// The request failed or went unanswered.
void pcpc_item_complete_failed(pcpitem *item, pcpresult result, uint8_t code) {
  item->filter_version_installed = 0;
  item->result = result;
  bool short_term = pcpitem_is_short_term_error(item, result, code);
  switch (item->state) {
    case PCPC_STATE_DEACTIVATING:
      item->result_code = code;
      pcpc_item_dispose(item, result);
      break;
    case PCPC_STATE_ACTIVATING:
      item->result_code = code;
      if (item->proxy || !short_term) {
        pcpc_item_dispose(item, result);
        break;
      }
      item_enter_errorcheck(item);
      item->status_callback(item, result);
      break;
    case PCPC_STATE_ACTIVE:
    case PCPC_STATE_RENEWING:
      if (result == PCPRESULT_NO_ANSWER) {
        // A lost renewal is tried again at the next renewal point.
        if (item->state == PCPC_STATE_RENEWING && pcpitem_set_timer(item) == 0) break;
        if (item->proxy)
          ctransmit_runtime_stop(pcpc_item_ec(item));
        else
          item_enter_errorcheck(item);
        item->status_callback(item, PCPRESULT_NO_ANSWER);
        break;
      }
      item->result_code = code;
      if (result == PCPRESULT_LIFETIME_EXCEEDED || item->proxy || !short_term) {
        pcpc_item_dispose(item, result);
        break;
      }
      item_enter_errorcheck(item);
      item->status_callback(item, result);
      break;
    case PCPC_STATE_ERRORCHECK:
      if (!short_term) {
        ctransmit_runtime_stop(pcpc_item_ec(item));
        pcpc_item_dispose(item, result);
        break;
      }
      // The caller was told when the item entered errorcheck; a new code is
      // only published.
      if (code != item->result_code) {
        item->result_code = code;
        if (!item->proxy) {
          item_enter_errorcheck(item);
          break;
        }
      }
      if (item->proxy) ctransmit_runtime_stop(pcpc_item_ec(item));
      break;
    default:
      break;
  }
}

}  // namespace

bool pcpitem_is_short_term_error(const pcpitem *item, pcpresult result, uint8_t code) {
  switch (result) {
    case PCPRESULT_NO_ANSWER:
    case PCPRESULT_RETRANSMIT_EXCEEDED:
      return true;
    case PCPRESULT_ERROR:
      switch (code) {
        case PCP_RESULT_NOT_AUTHORIZED:
        case PCP_RESULT_NETWORK_FAILURE:
        case PCP_RESULT_NO_RESOURCES:
        case PCP_RESULT_USER_EX_QUOTA:
          return true;
        case PCP_RESULT_CANNOT_PROVIDE_EXTERNAL:
          return !(item->cfgflags & PCPC_CFG_PREFER_FAILURE);
        default:
          return false;
      }
    default:
      return false;
  }
}

void pcpc_item_complete(pcpitem *item, pcpresult result, uint8_t code) {
  pcpc_item_stop_request(item);
  if (item->state == PCPC_STATE_ALLOCATED || item->state >= PCPC_STATE_DELETING) {
    pcpc_item_log_state("pcpc_item_complete", item);
    return;
  }
  if (result == PCPRESULT_OK)
    pcpc_item_complete_ok(item, code);
  else
    pcpc_item_complete_failed(item, result, code);
}

void pcpc_item_success(pcpitem *item, uint32_t answer_lifetime, int changed) {
  if (answer_lifetime > PCPC_MAX_GRANTED) answer_lifetime = PCPC_MAX_GRANTED;
  // A success that grants no time to a request that asked for some holds
  // no mapping: the item goes on as after a short-term error.
  if (answer_lifetime == 0 && (item->state == PCPC_STATE_ACTIVATING || item->state == PCPC_STATE_ERRORCHECK ||
                               item->state == PCPC_STATE_ACTIVE || item->state == PCPC_STATE_RENEWING)) {
    pcpc_item_complete(item, PCPRESULT_ERROR, PCP_RESULT_NETWORK_FAILURE);
    return;
  }
  switch (item->state) {
    case PCPC_STATE_ACTIVATING:
    case PCPC_STATE_ERRORCHECK:
    case PCPC_STATE_DEACTIVATING:
      item->lifetime = answer_lifetime;
      item->filter_version_installed = item->filter_version_sent;
      pcpc_item_complete(item, PCPRESULT_OK, PCP_RESULT_SUCCESS);
      break;
    case PCPC_STATE_ACTIVE:
      item->result_code = PCP_RESULT_SUCCESS;
      item->lifetime = answer_lifetime;
      if ((item->proxy || changed) && !pcpc_item_report(item, true)) break;
      pcpc_item_complete(item, PCPRESULT_OK, PCP_RESULT_SUCCESS);
      break;
    case PCPC_STATE_RENEWING:
      item->result_code = PCP_RESULT_SUCCESS;
      item->filter_version_installed = item->filter_version_sent;
      item->lifetime = answer_lifetime;
      if (item->proxy) {
        if (!pcpc_item_report(item, false)) break;
      } else if (changed) {
        if (!pcpc_item_report(item, true)) break;
      }
      pcpc_item_complete(item, PCPRESULT_OK, PCP_RESULT_SUCCESS);
      break;
    default:
      pcpc_item_log_state("pcpc_item_success", item);
      break;
  }
}

bool pcpc_item_retry_held(const pcpitem *item) {
  return item->error_hold_ms != 0 && zvrt_clock_now_ms() < item->error_hold_ms;
}

void pcpc_item_error_answer(pcpitem *item, uint8_t code, uint32_t lifetime) {
  const uint64_t hold_ms = uint64_t{lifetime < PCPC_ERROR_HOLD_MAX_S ? lifetime : PCPC_ERROR_HOLD_MAX_S} * 1000;
  item->error_hold_ms = hold_ms != 0 ? zvrt_clock_now_ms() + hold_ms : 0;
  pcpc_item_watch watch(item);
  pcpc_item_complete(item, PCPRESULT_ERROR, code);
  if (watch.gone() || item->proxy || item->state != PCPC_STATE_ERRORCHECK || hold_ms == 0) return;
  // The retry at the end of the error's lifetime comes from the item timer;
  // the errorcheck runtime's points before it send nothing.
  if (ctimer_setup_internal(&item->timer_store, &item->timer, 2, 2, static_cast<unsigned long>(hold_ms), 1000,
                            pcpc_item_timer, item, 0, 0) >= 0)
    item->endtime = static_cast<uint32_t>(ctimer_elapsedsecs() + (hold_ms + 999) / 1000);
}

// Ending items: deletion by the caller, the final disposal, unlinking from
// the transport's item list and the deferred deletion.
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
  ctransmit_runtime_free(pcpc_item_ec(item));
  if (item->ctx) leave_list(item);
  item_enter_deleting(item);
  if (ctimer_setup_internal(&item->timer_store, &item->timer, 2, 0, 0, 1, pcpc_item_deferred_delete, item, 0, 0) < 0)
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
  item_enter_deleting(item);
  ctransmit_runtime_free(&item->rt);
  ctimer_free_internal(&item->timer, 2);
  ctransmit_runtime_free(pcpc_item_ec(item));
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
  pcpc_item_status_settle(item);
  if (pcpc_transport *left = pcpc_item_free(item)) pcpc_transport_pump(left);
}

// The watches held on items across the caller's callbacks.
namespace {
// Innermost watch of the thread; watches nest with the callbacks.
thread_local pcpc_item_watch *innermost = nullptr;
}  // namespace

pcpc_item_watch::pcpc_item_watch(const pcpitem *item) : item_(item), outer_(innermost) {
  innermost = this;
}

pcpc_item_watch::~pcpc_item_watch() {
  innermost = outer_;
}

void pcpc_item_watch_end(const pcpitem *item) {
  for (pcpc_item_watch *w = innermost; w; w = w->outer_)
    if (w->item_ == item) w->gone_ = true;
}
