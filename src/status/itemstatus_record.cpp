// The item status record: allocation, copies and release, all through the
// serialiser with the record's description.
#include "status/itemstatus_record.h"

namespace {

const config_descriptor *const desc = &pcpitemstatus_descriptor;

}  // namespace

pcpitemstatus *LIBPCPITEMSTATUS_pcpitemstatus_alloc(void) {
  return static_cast<pcpitemstatus *>(config_allocstruct(desc));
}

int LIBPCPITEMSTATUS_pcpitemstatus_free(pcpitemstatus **slot) {
  if (!slot) return -1;
  void *rec = *slot;
  int r = config_freestruct(desc, &rec);
  *slot = static_cast<pcpitemstatus *>(rec);
  return r;
}

int pcpitemstatus_free(pcpitemstatus *status) {
  void *rec = status;
  return config_freestruct(desc, &rec);
}

pcpitemstatus *pcpitemstatus_getcfg(void) {
  return static_cast<pcpitemstatus *>(config_getcfg(desc, &pcpitemstatus_type_cache, desc));
}

pcpitemstatus *pcpitemstatus_clone(const pcpitemstatus *status) {
  if (!status) return pcpitemstatus_getcfg();
  void *src = const_cast<pcpitemstatus *>(status);
  void *copy = nullptr;
  if (config_copystruct(desc, &src, &copy) == 0 && copy) return static_cast<pcpitemstatus *>(copy);
  if (copy) config_freestruct(desc, &copy);
  return pcpitemstatus_getcfg();
}
