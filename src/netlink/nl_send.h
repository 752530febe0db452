// MAP and PEER requests of items of a netlink context, as generic-netlink
// commands to the kernel's "pcp" family.
#pragma once

#include <cstdint>

#include "core/records.h"

// Command 2 (MAP) for the item with the lifetime; the result of the
// netlink send, 0 on success. Not built yet: always -1.
int libpcp_nl_send_map(pcpitem *item, uint32_t lifetime);
// Command 3 (PEER), as libpcp_nl_send_map.
int libpcp_nl_send_peer(pcpitem *item, uint32_t lifetime);
