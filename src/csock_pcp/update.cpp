// Bringing the socket attachments in line with the contexts.
//
// The server list load calls this after every load that got to its end.
// Until listening sockets can be attached there is nothing to bring in
// line, so the call does nothing yet; the attachments and their per-family
// items fill it in.
#include "csock_pcp/update.h"

void pcpcsock_update() {}
