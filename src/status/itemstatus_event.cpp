// Sending item status records on the bus and subscribing handlers.
#include <zvrt/mem.h>

#include "status/itemstatus_record.h"

namespace {

const config_descriptor *const desc = &pcpitemstatus_descriptor;

}  // namespace

int pcpitemstatus_encode(const pcpitemstatus *status, void *buf, size_t size) {
  return config_cfg2buf(status, buf, size, desc, &pcpitemstatus_type_cache, desc);
}

int pcpitemstatus_event_send(zelipc *ipc, const char *event, const pcpitemstatus *status) {
  if (!status) return -1;
  unsigned char buf[PCPITEMSTATUS_BUFSIZE];
  int len = pcpitemstatus_encode(status, buf, sizeof buf);
  if (len < 0) return -1;
  return zelipc_event_send(ipc, event, buf, static_cast<size_t>(len));
}

int pcpitemstatus_event_register(zelipc *ipc, const char *event, pcpitemstatus_handler handler) {
  return zelipc_event_register_notifier(ipc, event, pcpitemstatus_wrapper, reinterpret_cast<void *>(handler));
}

int pcpitemstatus_event_register_cbdata(zelipc *ipc, const char *event, pcpitemstatus_cbdata_handler handler,
                                        void *data) {
  return zelipc_event_register_notifier_with_wrapper(ipc, event, pcpitemstatus_wrapper_buspair,
                                                     reinterpret_cast<zelipc_fn>(handler), data);
}

int pcpitemstatus_event_register_with_cbdata(zelipc *ipc, const char *event, pcpitemstatus_cbdata_handler handler,
                                             pcpitemstatus_cbpair **slot, void *data) {
  if (!slot) return -1;
  auto *pair = static_cast<pcpitemstatus_cbpair *>(zv_malloc(sizeof(pcpitemstatus_cbpair)));
  if (!pair) return -1;
  pair->callback = handler;
  pair->data = data;
  int r = zelipc_event_register_notifier(ipc, event, pcpitemstatus_wrapper_pair, pair);
  if (r < 0) {
    zv_free(pair);
    return r;
  }
  *slot = pair;
  return r;
}

int pcpitemstatus_event_unregister(zelipc *ipc, const char *event) {
  return zelipc_event_unregister_notifier(ipc, event);
}

int pcpitemstatus_unregister_with_cbdata(zelipc *ipc, const char *event, pcpitemstatus_cbpair **slot) {
  if (slot) {
    zv_free(*slot);
    *slot = nullptr;
  }
  return zelipc_event_unregister_notifier(ipc, event);
}
