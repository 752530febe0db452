// MAP and PEER requests of items of a netlink context, as generic-netlink
// commands to the kernel's "pcp" family, and the groups of attributes they
// are made of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "netlink/nl_msg.h"

// Command 2 (MAP) for the item with the lifetime; the result of the
// netlink send, 0 on success, -1 when it cannot be built or sent.
int libpcp_nl_send_map(pcpitem *item, uint32_t lifetime);
// Command 3 (PEER), as libpcp_nl_send_map.
int libpcp_nl_send_peer(pcpitem *item, uint32_t lifetime);

// Attributes 5 to 9 (nonce, protocol, internal port, suggested external
// port, suggested external address) and 15 (the internal address, when it
// is not the context's own).
void libpcp_nl_add_common(const pcpc_ctx *ctx, libpcp_nl_msg *msg, const pcpitem *item, uint32_t lifetime);

// Attributes 17 (description), 12 (interface number), 13 (use the
// interface's address), 18 (item type), 21 (unique id), 22 (only local),
// 23 (ignore proxy errors), each when the item has it. The description is
// cut to the room the attributes after it leave; returns the number of its
// bytes that went out.
size_t libpcp_nl_add_optional(libpcp_nl_msg *msg, const pcpitem *item);

// What went out of the item's filter set.
struct libpcp_nl_filters_sent {
  size_t wanted;  // entries the filter set needs (the clearing one included)
  size_t sent;    // entries that fitted
};
// Attribute 16 of a MAP command with a non-zero lifetime: nothing when the
// kernel holds the wanted set or never held one and there is none;
// otherwise first the clearing entry when the kernel holds an older set,
// then one entry per filter. Entries take the room the attributes after
// them leave; filter_version_sent becomes the wanted version only when the
// whole set went out.
libpcp_nl_filters_sent libpcp_nl_add_filters(libpcp_nl_msg *msg, pcpitem *item);

// Attribute 19 of a MAP command: the wanted port set, when there is one.
void libpcp_nl_add_port_set(libpcp_nl_msg *msg, const pcpitem *item);

// Attribute 20 of a MAP command: the internal prefix length, when set.
void libpcp_nl_add_prefixlen(libpcp_nl_msg *msg, const pcpitem *item);

// The suggested external port of a request (network order): for a
// deletion 0, else the wanted port or, without one, the last assigned.
uint16_t libpcp_nl_suggested_eport(const pcpitem *item, uint32_t lifetime);

// Sends the finished command with the label; logs, once, what of the
// item's filters and description did not fit. The result of
// genetlink_send_request.
int libpcp_nl_send_command(libpcp_nl_msg *msg, const pcpitem *item, const char *who, const char *label,
                           libpcp_nl_filters_sent filters, size_t desc_sent);
