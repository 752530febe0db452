// The serialiser description of pcpitemstatus, expanded from the record's
// one field list (PCPITEMSTATUS_FIELDS in pcp.h) at build time.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "status/itemstatus_record.h"

namespace {

// The C type each serialiser kind stands for.
template <int Kind>
struct kind_type;
template <>
struct kind_type<CONFIG_T_ENUM> {
  using type = pcpitemstate;
};
template <>
struct kind_type<CONFIG_T_SECS> {
  using type = uint32_t;
};
template <>
struct kind_type<CONFIG_T_BOOL> {
  using type = uint32_t;
};
template <>
struct kind_type<CONFIG_T_INT> {
  using type = int32_t;
};
template <>
struct kind_type<CONFIG_T_UINT8> {
  using type = uint8_t;
};
template <>
struct kind_type<CONFIG_T_UINT16> {
  using type = uint16_t;
};
template <>
struct kind_type<CONFIG_T_UINT32> {
  using type = uint32_t;
};
template <>
struct kind_type<CONFIG_T_FLAGS> {
  using type = uint32_t;
};
template <>
struct kind_type<CONFIG_T_TEXT> {
  using type = char *;
};
template <>
struct kind_type<CONFIG_T_INADDR> {
  using type = inaddr;
};

static_assert(sizeof(pcpitemstate) == 4, "pcpitemstate travels as a 32-bit value");
static_assert(std::is_standard_layout_v<pcpitemstatus>, "field positions come from offsetof");

// Every field's C type is the one its kind stands for.
#define PCPITEMSTATUS_CHECK(name, ctype, kind)                                                   \
  static_assert(std::is_same_v<decltype(pcpitemstatus::name), kind_type<CONFIG_T_##kind>::type>, \
                "pcpitemstatus." #name ": C type does not match its kind " #kind);
PCPITEMSTATUS_FIELDS(PCPITEMSTATUS_CHECK)
#undef PCPITEMSTATUS_CHECK

// The only enumeration of the record is pcpitemstate.
constexpr const char *enum_name(int kind) {
  return kind == CONFIG_T_ENUM ? "pcpitemstate" : nullptr;
}
constexpr const config_enumval *enum_values(int kind) {
  return kind == CONFIG_T_ENUM ? pcpitemstate_values : nullptr;
}

// Field flag value the serialiser expects on every row.
constexpr int FIELD_FLAGS = 2;

}  // namespace

#define PCPITEMSTATE_ROW(name, value) {#name, value},
constinit const config_enumval pcpitemstate_values[] = {PCPITEMSTATE_VALUES(PCPITEMSTATE_ROW){nullptr, 0}};
#undef PCPITEMSTATE_ROW

#define PCPITEMSTATUS_ROW(name, ctype, kind) \
  {#name,                                    \
   CONFIG_T_##kind,                          \
   enum_name(CONFIG_T_##kind),               \
   enum_values(CONFIG_T_##kind),             \
   offsetof(pcpitemstatus, name),            \
   sizeof(pcpitemstatus::name),              \
   FIELD_FLAGS},
constinit const config_field pcpitemstatus_fields[] = {
    PCPITEMSTATUS_FIELDS(PCPITEMSTATUS_ROW){nullptr, 0, nullptr, nullptr, 0, 0, 0}};
#undef PCPITEMSTATUS_ROW

const size_t pcpitemstatus_field_count = sizeof pcpitemstatus_fields / sizeof pcpitemstatus_fields[0] - 1;

constinit const config_descriptor pcpitemstatus_descriptor = {"pcpitemstatus", 2, pcpitemstatus_fields,
                                                              sizeof(pcpitemstatus), 10};

void *pcpitemstatus_type_cache = nullptr;
