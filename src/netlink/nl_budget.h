// Room left in a MAP or PEER command of LIBPCP_NL_MSG_MAX bytes.
//
// The attributes of a command are few and small except two: the filter
// entries and the description. Every other attribute always gets its
// room; the filters take what those leave, and the description is cut to
// the rest. Sizes count exactly as nla_add lays attributes out: each one
// at a multiple of 4, the last one without its padding.
#pragma once

#include <cstddef>

#include "core/records.h"
#include "netlink/nl_msg.h"

// Where in a command the tail starts.
enum libpcp_nl_tail_from {
  LIBPCP_NL_TAIL_AFTER_FILTERS,      // port set, optional attributes but the description, prefix length
  LIBPCP_NL_TAIL_AFTER_DESCRIPTION,  // the optional attributes after the description, prefix length
};

// Bytes the item's attributes from that point on add to a message whose
// length is a multiple of 4 (0 when there are none).
size_t libpcp_nl_tail_len(const pcpitem *item, libpcp_nl_tail_from from);

// The current length of the message.
size_t libpcp_nl_msg_len(const libpcp_nl_msg *msg);

// Largest payload of one attribute appended now such that a tail of
// tail_len bytes still fits after it; false when not even an empty one
// fits.
bool libpcp_nl_room(const libpcp_nl_msg *msg, size_t tail_len, size_t *payload);
