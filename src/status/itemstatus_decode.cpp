// Receiving item status records: each payload is decoded and handed to
// the handler, whichever register form installed it.
#include "status/itemstatus_record.h"

namespace {

const config_descriptor *const desc = &pcpitemstatus_descriptor;

// What every decoding wrapper does once it knows the handler: decode, hand
// the record over, free it.
template <typename Call>
void deliver(const void *payload, size_t len, Call &&call) {
  pcpitemstatus *status = pcpitemstatus_decode(payload, len);
  if (!status) return;
  call(status);
  pcpitemstatus_free(status);
}

}  // namespace

pcpitemstatus *pcpitemstatus_decode(const void *payload, size_t len) {
  void *rec = payload ? config_buf2cfg(payload, len, desc, &pcpitemstatus_type_cache, desc) : nullptr;
  if (!rec) return pcpitemstatus_getcfg();
  return static_cast<pcpitemstatus *>(rec);
}

void pcpitemstatus_wrapper(zelipc *, const char *, const void *payload, size_t len, void *data) {
  auto handler = reinterpret_cast<pcpitemstatus_handler>(data);
  deliver(payload, len, [&](const pcpitemstatus *status) {
    if (handler) handler(status);
  });
}

void pcpitemstatus_wrapper_buspair(zelipc *, const char *, const void *payload, size_t len, void *data) {
  auto *pair = static_cast<const zelipc_cbpair *>(data);
  deliver(payload, len, [&](const pcpitemstatus *status) {
    if (pair && pair->callback) reinterpret_cast<pcpitemstatus_cbdata_handler>(pair->callback)(status, pair->data);
  });
}

void pcpitemstatus_wrapper_pair(zelipc *, const char *, const void *payload, size_t len, void *data) {
  auto *pair = static_cast<const pcpitemstatus_cbpair *>(data);
  deliver(payload, len, [&](const pcpitemstatus *status) {
    if (pair && pair->callback) pair->callback(status, pair->data);
  });
}
