// Sending an item's request: the lifetime to ask for, the state it moves
// to, the request runtime, and the hand-over to the context's transport.
#include <algorithm>

#include "frame/itemstatus.h"
#include "items/item.h"
#include "lifecycle/guard.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/renewal.h"
#include "netlink/nl_send.h"
#include "wire/codec.h"

namespace {

// Hands the request with the lifetime to the item's transport; the
// transport's result, -1 when it has no way to send it.
int pcpc_item_send(pcpitem *item, uint32_t lifetime) {
  pcpc_ctx *ctx = item->ctx;
  pcpc_transport *transport = ctx->transport;
  if (!transport || (item->opcode != PCPC_OPCODE_MAP && item->opcode != PCPC_OPCODE_PEER)) return -1;
  switch (transport->kind) {
    case PCPC_TRANSPORT_SOCKET: {
      if (!ctx->send) return -1;
      auto *buffer = static_cast<uint8_t *>(cmemstack_alloczero(PCPC_REQUEST_BUFSIZE));
      if (!buffer) {
        errmsg("pcpc_item_execute: %s: no scratch memory", pcpc_item_name(item));
        return -1;
      }
      int result = -1;
      int len = pcpc_encode_request(item, lifetime, buffer);
      if (len > 0) result = ctx->send(ctx, buffer, static_cast<size_t>(len));
      cmemstack_free(buffer);
      return result;
    }
    case PCPC_TRANSPORT_NETLINK:
      return item->opcode == PCPC_OPCODE_MAP ? libpcp_nl_send_map(item, lifetime) : libpcp_nl_send_peer(item, lifetime);
    default:
      return -1;
  }
}

}  // namespace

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
  if (!is_retransmission) pcpc_item_start_rt(item);

  pcpc_item_watch watch(item);
  int result = pcpc_item_send(item, lifetime);
  if (watch.gone()) return result;
  item->last_req = now;
  item->last_req_error = result != 0 ? 1 : 0;
  return result;
}
