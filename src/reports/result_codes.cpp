// Texts of the PCP result codes (RFC 6887 section 7.4).
#include <cstdio>

#include "items/item.h"

namespace {

const char *const code_names[] = {
    "success",
    "unsupported version",
    "not authorized",
    "malformed request",
    "unsupported opcode",
    "unsupported option",
    "malformed option",
    "network failure",
    "no resources",
    "unsupported protocol",
    "user ex quota",
    "cannot provide external",
    "address mismatch",
    "excessive remote peers",
};
constexpr unsigned code_count = sizeof code_names / sizeof code_names[0];

}  // namespace

const char *pcpresult_code2str(unsigned code) {
  unsigned c = code & 0xffu;
  if (c < code_count) return code_names[c];
  char *buf = pcpc_textring_next();
  std::snprintf(buf, PCPC_TEXTRING_SIZE, "result_code %u", c);
  return buf;
}
