// Building generic-netlink messages of the family "pcp" in a fixed buffer.
//
//   0  4  message length (host order, header included)
//   4  2  type: the family identifier
//   6  2  flags: 1 (request)
//   8  8  sequence number, port identifier (the netlink client's)
//  16  1  command   17 1 version (1)   18 2 reserved
//  20     the family header (its length from the family information)
//         attributes, each at a multiple of 4: length (2, host order,
//         4 + payload), type (2), payload, padding
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

#include "core/records.h"

struct pcpc_nl_thread;

enum : size_t { LIBPCP_NL_MSG_MAX = 1044 };

// Command numbers.
enum : uint8_t { LIBPCP_NL_CMD_ANNOUNCE = 1, LIBPCP_NL_CMD_MAP = 2, LIBPCP_NL_CMD_PEER = 3 };

struct libpcp_nl_msg {
  alignas(4) uint8_t buf[LIBPCP_NL_MSG_MAX];
};

// Starts a message of the command with the thread's family information.
void libpcp_nl_msg_start(libpcp_nl_msg *msg, const pcpc_nl_thread *nl, uint8_t command);

// The message's netlink header (its length field is the message length).
nlmsghdr *libpcp_nl_msg_hdr(libpcp_nl_msg *msg);

// Appends one attribute; one that does not fit is left out (logged) and
// the message goes on without it.
void nla_add(libpcp_nl_msg *msg, uint16_t type, const void *payload, size_t len);

// Starts a nested attribute: its offset, or 0 when it does not fit (then
// its members are left out too; pass the 0 on to nla_nest_end).
size_t nla_nest_start(libpcp_nl_msg *msg, uint16_t type);
// Fixes the nested attribute's length after its members were added; the
// message then ends no earlier than the nest (its padding included).
void nla_nest_end(libpcp_nl_msg *msg, size_t start);
