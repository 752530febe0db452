// Answers and failures of an item's request: success, the end of a
// request, and the rule that tells short-term from long-term errors.
#include "items/item.h"
#include "lifecycle/guard.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/removal.h"
#include "lifecycle/renewal.h"
#include "status/itemstatus.h"

namespace {

enum : uint32_t { PCPC_MAX_GRANTED = 86400 };  // granted lifetimes are capped at a day

// PCP result codes of RFC 6887 section 7.4 that the rule looks at.
enum : uint8_t {
  PCP_NOT_AUTHORIZED = 2,
  PCP_NETWORK_FAILURE = 7,
  PCP_NO_RESOURCES = 8,
  PCP_USER_EX_QUOTA = 10,
  PCP_CANNOT_PROVIDE_EXTERNAL = 11,
};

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
    pcpc_item_errorcheck(item);
    if (ctransmit_runtime_is_running(&item->ec)) {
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
      ctransmit_runtime_stop(&item->ec);
      [[fallthrough]];
    case PCPC_STATE_ACTIVATING:
      item->lasttime = static_cast<uint32_t>(ctimer_elapsedsecs());
      item->granted = item->lifetime != 0 ? 1 : item->granted;
      item->state = PCPC_STATE_ACTIVE;
      item->refresh_pending = 0;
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
      item->lasttime = static_cast<uint32_t>(ctimer_elapsedsecs());
      item->granted = 1;
      item->state = PCPC_STATE_ACTIVE;
      item->refresh_pending = 0;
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
      pcpc_item_errorcheck(item);
      item->status_callback(item, result);
      break;
    case PCPC_STATE_ACTIVE:
    case PCPC_STATE_RENEWING:
      if (result == PCPRESULT_NO_ANSWER) {
        // A lost renewal is tried again at the next renewal point.
        if (item->state == PCPC_STATE_RENEWING && pcpitem_set_timer(item) == 0) break;
        if (item->proxy)
          ctransmit_runtime_stop(&item->ec);
        else
          pcpc_item_errorcheck(item);
        item->status_callback(item, PCPRESULT_NO_ANSWER);
        break;
      }
      item->result_code = code;
      if (result == PCPRESULT_LIFETIME_EXCEEDED || item->proxy || !short_term) {
        pcpc_item_dispose(item, result);
        break;
      }
      pcpc_item_errorcheck(item);
      item->status_callback(item, result);
      break;
    case PCPC_STATE_ERRORCHECK:
      if (!short_term) {
        ctransmit_runtime_stop(&item->ec);
        pcpc_item_dispose(item, result);
        break;
      }
      // The caller was told when the item entered errorcheck; a new code is
      // only published.
      if (code != item->result_code) {
        item->result_code = code;
        if (!item->proxy) {
          pcpc_item_errorcheck(item);
          break;
        }
      }
      if (item->proxy) ctransmit_runtime_stop(&item->ec);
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
        case PCP_NOT_AUTHORIZED:
        case PCP_NETWORK_FAILURE:
        case PCP_NO_RESOURCES:
        case PCP_USER_EX_QUOTA:
          return true;
        case PCP_CANNOT_PROVIDE_EXTERNAL:
          return !(item->cfgflags & PCPC_CFG_PREFER_FAILURE);
        default:
          return false;
      }
    default:
      return false;
  }
}

void pcpc_item_errorcheck(pcpitem *item) {
  pcpc_item_publish_status(item, 1);
  item->state = PCPC_STATE_ERRORCHECK;
  pcpc_item_restart_ec(item);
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
    pcpc_item_complete(item, PCPRESULT_ERROR, PCP_NETWORK_FAILURE);
    return;
  }
  switch (item->state) {
    case PCPC_STATE_ACTIVATING:
    case PCPC_STATE_ERRORCHECK:
    case PCPC_STATE_DEACTIVATING:
      item->lifetime = answer_lifetime;
      item->filter_version_installed = item->filter_version_sent;
      pcpc_item_complete(item, PCPRESULT_OK, 0);
      break;
    case PCPC_STATE_ACTIVE:
      item->result_code = 0;
      item->lifetime = answer_lifetime;
      if ((item->proxy || changed) && !pcpc_item_report(item, true)) break;
      pcpc_item_complete(item, PCPRESULT_OK, 0);
      break;
    case PCPC_STATE_RENEWING:
      item->result_code = 0;
      item->filter_version_installed = item->filter_version_sent;
      item->lifetime = answer_lifetime;
      if (item->proxy) {
        if (!pcpc_item_report(item, false)) break;
      } else if (changed) {
        if (!pcpc_item_report(item, true)) break;
      }
      pcpc_item_complete(item, PCPRESULT_OK, 0);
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
  if (ctimer_setup_internal(nullptr, &item->timer, 2, 2, static_cast<unsigned long>(hold_ms), 1000, pcpc_item_timer,
                            item, 0, 0) >= 0)
    item->endtime = static_cast<uint32_t>(ctimer_elapsedsecs() + (hold_ms + 999) / 1000);
}
