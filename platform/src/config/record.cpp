// Records described by a descriptor: allocation, release, deep copy and the
// record of default values.
//
// A record is one block of the descriptor's size from the runtime's
// allocator; each text field points to a block of its own that the record
// owns. Default values are those of an empty record: zero numbers, zero
// addresses, empty texts.
#include <cstring>

#include "config/config_type.h"
#include "zvrt/config.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

namespace {

using zvrt::config::text_slot;

void free_texts(const config_descriptor *d, void *rec) {
  for (size_t i = 0; i <= zvrt::config::kMaxFields && d->fields[i].name != nullptr; i++) {
    const config_field &f = d->fields[i];
    if (f.type != CONFIG_T_TEXT) continue;
    char **slot = text_slot(rec, f);
    zv_free(*slot);
    *slot = nullptr;
  }
}

void *alloc_record(const config_descriptor *d) {
  void *rec = zv_calloc(1, d->size);
  if (rec == nullptr) return nullptr;
  for (size_t i = 0; i <= zvrt::config::kMaxFields && d->fields[i].name != nullptr; i++) {
    const config_field &f = d->fields[i];
    if (f.type != CONFIG_T_TEXT) continue;
    char *empty = zv_strdup("");
    if (empty == nullptr) {
      free_texts(d, rec);
      zv_free(rec);
      return nullptr;
    }
    *text_slot(rec, f) = empty;
  }
  return rec;
}

}  // namespace

extern "C" {

ZVRT_API void *config_allocstruct(const config_descriptor *d) {
  if (!zvrt::config::texts_inside(d, "config_allocstruct")) return nullptr;
  return alloc_record(d);
}

ZVRT_API int config_freestruct(const config_descriptor *d, void **slot) {
  if (slot == nullptr) {
    bugmsg("config_freestruct: no record slot");
    return -1;
  }
  if (*slot == nullptr) return 0;
  if (!zvrt::config::texts_inside(d, "config_freestruct")) return -1;
  free_texts(d, *slot);
  zv_free(*slot);
  *slot = nullptr;
  return 0;
}

ZVRT_API int config_copystruct(const config_descriptor *d, void **src, void **dst) {
  if (src == nullptr || *src == nullptr || dst == nullptr) {
    bugmsg("config_copystruct: no source record or no copy slot");
    return -1;
  }
  if (!zvrt::config::texts_inside(d, "config_copystruct")) return -1;
  void *copy = zv_malloc(d->size);
  if (copy == nullptr) return -1;
  std::memcpy(copy, *src, d->size);
  // The copy owns none of the source's texts: clear every text field
  // before duplicating any, so a failure leaves a record that
  // config_freestruct can release.
  for (size_t i = 0; i <= zvrt::config::kMaxFields && d->fields[i].name != nullptr; i++)
    if (d->fields[i].type == CONFIG_T_TEXT) *text_slot(copy, d->fields[i]) = nullptr;
  *dst = copy;
  for (size_t i = 0; i <= zvrt::config::kMaxFields && d->fields[i].name != nullptr; i++) {
    const config_field &f = d->fields[i];
    if (f.type != CONFIG_T_TEXT) continue;
    const char *text = *text_slot(static_cast<const void *>(*src), f);
    char *dup = zv_strdup(text != nullptr ? text : "");
    if (dup == nullptr) return -1;
    *text_slot(copy, f) = dup;
  }
  return 0;
}

ZVRT_API void *config_getcfg(const config_descriptor *d, void **typeslot, const config_descriptor *d2) {
  if (zvrt::config::resolve(d, typeslot, d2, "config_getcfg") == nullptr) return nullptr;
  return alloc_record(d);
}

}  // extern "C"
