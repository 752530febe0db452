// Record descriptors: validation and the process-wide type slot.
#include "config/config_type.h"

#include "zvrt/addr.h"
#include "zvrt/log.h"

namespace zvrt::config {

namespace {

// Size a row of the type must have; 0 for an unknown type code.
size_t type_size(int type) {
  switch (type) {
    case CONFIG_T_ENUM:
    case CONFIG_T_SECS:
    case CONFIG_T_BOOL:
    case CONFIG_T_INT:
    case CONFIG_T_UINT32:
    case CONFIG_T_FLAGS:
      return 4;
    case CONFIG_T_UINT8:
      return 1;
    case CONFIG_T_UINT16:
      return 2;
    case CONFIG_T_TEXT:
      return sizeof(char *);
    case CONFIG_T_INADDR:
      return sizeof(inaddr);
    default:
      return 0;
  }
}

const char *dname(const config_descriptor *d) {
  return d->name != nullptr ? d->name : "?";
}

}  // namespace

size_t field_count(const config_descriptor *d) {
  size_t n = 0;
  while (n <= kMaxFields && d->fields[n].name != nullptr) n++;
  return n;
}

bool descriptor_valid(const config_descriptor *d) {
  if (d == nullptr || d->fields == nullptr || d->size == 0) {
    bugmsg("config: incomplete record descriptor");
    return false;
  }
  size_t n = field_count(d);
  if (n > kMaxFields) {
    bugmsg("config: %s: more than %zu fields", dname(d), kMaxFields);
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    const config_field &f = d->fields[i];
    size_t want = type_size(f.type);
    if (want == 0) {
      bugmsg("config: %s.%s: unknown type %d", dname(d), f.name, f.type);
      return false;
    }
    if (f.size != want) {
      bugmsg("config: %s.%s: size %zu, type %d needs %zu", dname(d), f.name, f.size, f.type, want);
      return false;
    }
    if (f.offset > d->size || d->size - f.offset < f.size) {
      bugmsg("config: %s.%s: outside the record", dname(d), f.name);
      return false;
    }
    if (f.type == CONFIG_T_ENUM && f.enumvals == nullptr) {
      bugmsg("config: %s.%s: enumeration without values", dname(d), f.name);
      return false;
    }
    for (size_t j = 0; j < i; j++) {
      if (std::strcmp(d->fields[j].name, f.name) == 0) {
        bugmsg("config: %s.%s: field named twice", dname(d), f.name);
        return false;
      }
    }
  }
  return true;
}

const config_descriptor *resolve(const config_descriptor *d, void **typeslot, const config_descriptor *d2,
                                 const char *caller) {
  if (d == nullptr) {
    bugmsg("%s: no record descriptor", caller);
    return nullptr;
  }
  if (d2 != nullptr && d2 != d) {
    bugmsg("%s: %s: the type descriptor differs from the record's", caller, dname(d));
    return nullptr;
  }
  if (typeslot == nullptr) return descriptor_valid(d) ? d : nullptr;
  // The slot is shared by every thread: it goes from empty to the checked
  // descriptor once and never changes afterwards.
  void *cur = __atomic_load_n(typeslot, __ATOMIC_ACQUIRE);
  if (cur == d) return d;
  if (cur == nullptr) {
    if (!descriptor_valid(d)) return nullptr;
    void *expected = nullptr;
    void *mine = const_cast<config_descriptor *>(d);
    if (__atomic_compare_exchange_n(typeslot, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return d;
    cur = expected;
    if (cur == d) return d;
  }
  bugmsg("%s: %s: the type slot belongs to another record type", caller, dname(d));
  return nullptr;
}

bool texts_inside(const config_descriptor *d, const char *caller) {
  if (d == nullptr || d->fields == nullptr || d->size == 0) {
    bugmsg("%s: incomplete record descriptor", caller);
    return false;
  }
  for (size_t i = 0; i <= kMaxFields && d->fields[i].name != nullptr; i++) {
    const config_field &f = d->fields[i];
    if (f.type != CONFIG_T_TEXT) continue;
    if (f.size != sizeof(char *) || f.offset > d->size || d->size - f.offset < f.size) {
      bugmsg("%s: %s.%s: text field outside the record", caller, dname(d), f.name);
      return false;
    }
  }
  return true;
}

uint32_t load_u32(const void *rec, const config_field &f) {
  const auto *p = static_cast<const unsigned char *>(rec) + f.offset;
  switch (f.size) {
    case 1:
      return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

void store_u32(void *rec, const config_field &f, uint32_t v) {
  auto *p = static_cast<unsigned char *>(rec) + f.offset;
  switch (f.size) {
    case 1:
      *p = static_cast<unsigned char>(v);
      break;
    case 2: {
      auto w = static_cast<uint16_t>(v);
      std::memcpy(p, &w, 2);
      break;
    }
    default:
      std::memcpy(p, &v, 4);
      break;
  }
}

bool utf8_valid(const unsigned char *s, size_t len) {
  size_t i = 0;
  while (i < len) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t need;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xe0) == 0xc0) {
      need = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      need = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (len - i - 1 < need) return false;
    for (size_t k = 1; k <= need; k++) {
      unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += need + 1;
  }
  return true;
}

}  // namespace zvrt::config
