// Keeping the mappings of listening sockets in step with the contexts.
#pragma once

// Brings the socket attachments of the calling thread in line with its
// contexts, after each load of the server list: a family that gained a
// context gets its item, one that lost it loses the item.
void pcpcsock_update();
