// Internal view of a record descriptor: validation, the process-wide type
// slot, and access to the fields of a record.
//
// The type slot holds the descriptor itself once it has been checked, so
// later calls skip the check. The descriptor's two header values and the
// rows' flags are kept for the descriptor's authors; the serialiser does
// not interpret them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zvrt/config.h"

namespace zvrt::config {

// Upper bound of rows in a descriptor; the decoder keeps one "seen" mark
// per row on the stack.
constexpr size_t kMaxFields = 256;

// Number of rows of a descriptor (stops at kMaxFields + 1).
size_t field_count(const config_descriptor *d);

// Checks the descriptor in full (names present and unique, known type
// codes with their sizes, fields inside the record, enumeration tables);
// logs the first fault as a programming error. true when usable.
bool descriptor_valid(const config_descriptor *d);

// The descriptor an encode or decode call works with: checks it once per
// type slot (process-wide; the slot then holds the descriptor) or, without
// a slot, on every call. d2 must be null or d. Null when unusable.
const config_descriptor *resolve(const config_descriptor *d, void **typeslot, const config_descriptor *d2,
                                 const char *caller);

// Cheap check used by the record functions that take no type slot: every
// text row lies inside the record. Logs and returns false otherwise.
bool texts_inside(const config_descriptor *d, const char *caller);

inline char **text_slot(void *rec, const config_field &f) {
  return reinterpret_cast<char **>(static_cast<char *>(rec) + f.offset);
}
inline char *const *text_slot(const void *rec, const config_field &f) {
  return reinterpret_cast<char *const *>(static_cast<const char *>(rec) + f.offset);
}

// Unsigned value of an integer row (8, 16 or 32 bits), read without
// alignment assumptions.
uint32_t load_u32(const void *rec, const config_field &f);
void store_u32(void *rec, const config_field &f, uint32_t v);

// Valid UTF-8 (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF).
bool utf8_valid(const unsigned char *s, size_t len);

}  // namespace zvrt::config
