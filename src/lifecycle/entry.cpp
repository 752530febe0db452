// The caller's entries into the state machine: activation, renewal, a
// reported network failure, and the two state queries.
#include <arpa/inet.h>

#include "items/item.h"
#include "lifecycle/guard.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/reactions.h"
#include "lifecycle/renewal.h"
#include "status/itemstatus.h"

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
  item->start_time = static_cast<uint32_t>(ctimer_elapsedsecs());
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
  int result = pcpc_item_execute(item, 1, 0, 0);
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
  uint32_t now = static_cast<uint32_t>(ctimer_elapsedsecs());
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
      pcpc_item_complete(item, PCPRESULT_NO_ANSWER, 7);
      break;
    case PCPC_STATE_DEACTIVATING:
      // The mapping counts as removed; the item keeps result code 7.
      pcpc_item_complete(item, PCPRESULT_OK, 7);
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
