// What the library and the server list reader call of the socket attachments.
#pragma once

#include "core/records.h"

struct libpcp_state;

// Brings the socket attachments of the calling thread in line with its
// contexts, after each load of the server list: in list order, for each
// attached socket, the IPv6 then the IPv4 family: a family that has its
// context gets its item when it has none (activated with the attachment),
// one without context loses its item. A failed creation is logged and
// tried again at the next load.
void pcpcsock_update();

// The groups of the thread are being freed: attachments and their items
// forget theirs.
void pcpcsock_forget_groups(libpcp_state *st);

// The thread's library state ends: every attachment lets go of its socket
// and is freed.
void pcpcsock_release_all(libpcp_state *st);
