// Sending an item's request: the lifetime to ask for, the state it moves
// to, the request runtime, the send window of a socket transport, and the
// hand-over to the context's transport.
//
// The window bounds the requests in flight by what the client socket's
// receive buffer holds of their answers, so that a burst of requests
// cannot make the server's answers overflow it. A request beyond the
// window waits in order; its retransmission runtime starts only when it
// leaves, as an answer, a given-up request or a removed item frees a
// place. Retransmissions keep the place their request holds.
#include <algorithm>

#include "items/item.h"
#include "lifecycle/guard.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/renewal.h"
#include "status/itemstatus.h"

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

// The request leaves now: it holds a place in flight, and unless it is a
// retransmission its runtime starts.
int pcpc_item_launch(pcpitem *item, uint32_t lifetime, bool is_retransmission) {
  pcpc_transport *t = item->ctx->transport;
  if (!is_retransmission) pcpc_item_start_rt(item);
  if (windowed(t) && item->flow != PCPC_FLOW_IN_FLIGHT && item->list == t) {
    item->flow = PCPC_FLOW_IN_FLIGHT;
    ++t->in_flight;
  }
  const uint32_t now = static_cast<uint32_t>(ctimer_elapsedsecs());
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
    if (item->ctx) pcpc_item_launch(item, item->sendq_lifetime, false);
  }
}

void pcpc_transport_flush(pcpc_transport *t) {
  if (!t) return;
  while (pcpitem *item = pcpc_sendq_pop(t))
    if (item->ctx) pcpc_item_launch(item, item->sendq_lifetime, false);
}

void pcpc_item_stop_request(pcpitem *item) {
  ctransmit_runtime_stop(&item->rt);
  pcpc_transport *t = item->list;
  if (item->flow == PCPC_FLOW_NONE || !t) return;
  if (pcpc_sendq_leave(t, item)) pcpc_transport_pump(t);
}

int pcpc_item_execute(pcpitem *item, int activate, uint32_t lifetime_hint, int is_retransmission) {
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
  uint32_t now = static_cast<uint32_t>(ctimer_elapsedsecs());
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
          item->state = PCPC_STATE_ACTIVATING;
          pcpc_item_publish_status(item, 0);
          break;
        case PCPC_STATE_ACTIVE:
        case PCPC_STATE_RENEWING:
          item->state = PCPC_STATE_RENEWING;
          break;
        default:  // errorcheck stays
          break;
      }
    }
  }
  if (deactivate) {
    item->state = PCPC_STATE_DEACTIVATING;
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
  return pcpc_item_launch(item, lifetime, is_retransmission != 0);
}
