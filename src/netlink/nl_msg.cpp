// Generic-netlink message building for the family "pcp".
#include "netlink/nl_msg.h"
#include "netlink/nl.h"

#include <cstring>

namespace {

constexpr size_t kGenlHeader = 20;  // netlink header (16) + generic header (4)

size_t round4(size_t n) {
  return (n + 3) & ~size_t{3};
}

uint32_t msg_len(const libpcp_nl_msg *msg) {
  uint32_t len;
  std::memcpy(&len, msg->buf, 4);
  return len;
}

void set_msg_len(libpcp_nl_msg *msg, uint32_t len) {
  std::memcpy(msg->buf, &len, 4);
}

void put16(uint8_t *p, uint16_t v) {
  std::memcpy(p, &v, 2);
}

// Reserves room for an attribute of `len` payload bytes; its offset, or 0
// (logged) when it does not fit.
size_t reserve(libpcp_nl_msg *msg, uint16_t type, size_t len) {
  size_t p = round4(msg_len(msg));
  size_t n = 4 + len;
  if (p + n > LIBPCP_NL_MSG_MAX) {
    bugmsg("libpcp_nl: nla_add: buf too short (need %d, has %d)", static_cast<int>(p + n),
           static_cast<int>(LIBPCP_NL_MSG_MAX));
    return 0;
  }
  std::memset(msg->buf + msg_len(msg), 0, p - msg_len(msg));  // padding of the previous attribute
  put16(msg->buf + p, static_cast<uint16_t>(n));
  put16(msg->buf + p + 2, type);
  set_msg_len(msg, static_cast<uint32_t>(p + n));
  return p;
}

}  // namespace

void libpcp_nl_msg_start(libpcp_nl_msg *msg, const pcpc_nl_thread *nl, uint8_t command) {
  std::memset(msg->buf, 0, sizeof msg->buf);
  uint32_t famhdr = nl->family_info[2];
  if (famhdr > LIBPCP_NL_MSG_MAX - kGenlHeader) famhdr = 0;
  set_msg_len(msg, static_cast<uint32_t>(kGenlHeader + famhdr));
  put16(msg->buf + 4, static_cast<uint16_t>(nl->family_info[0]));
  put16(msg->buf + 6, NLM_F_REQUEST);
  msg->buf[16] = command;
  msg->buf[17] = 1;  // version
}

nlmsghdr *libpcp_nl_msg_hdr(libpcp_nl_msg *msg) {
  return reinterpret_cast<nlmsghdr *>(msg->buf);
}

void nla_add(libpcp_nl_msg *msg, uint16_t type, const void *payload, size_t len) {
  size_t p = reserve(msg, type, len);
  if (p != 0 && len != 0) std::memcpy(msg->buf + p + 4, payload, len);
}

size_t nla_nest_start(libpcp_nl_msg *msg, uint16_t type) {
  return reserve(msg, type, 0);
}

void nla_nest_end(libpcp_nl_msg *msg, size_t start) {
  if (start == 0) return;
  size_t end = round4(msg_len(msg));
  if (end > LIBPCP_NL_MSG_MAX) end = LIBPCP_NL_MSG_MAX;
  put16(msg->buf + start, static_cast<uint16_t>(end - start));
  // The nest's length covers its last member's padding, so the message
  // does too: a nest that ends the message must not run past its end.
  std::memset(msg->buf + msg_len(msg), 0, end - msg_len(msg));
  set_msg_len(msg, static_cast<uint32_t>(end));
}
