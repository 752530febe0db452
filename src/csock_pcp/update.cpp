// Bringing the socket attachments in line with the contexts after each
// load of the server list.
#include "csock_pcp/update.h"

#include <netinet/in.h>

#include "core/state.h"
#include "csock_pcp/attachment.h"

void pcpcsock_update() {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  for (pcpcsock_attachment *att = st->csock_list, *next; att != nullptr; att = next) {
    // A detached attachment only waits for its items to end.
    if (att->sock == nullptr) {
      next = att->next;
      continue;
    }
    // Held, so that it stays in the list while the callbacks reached from
    // here run; its successor is read after them.
    pcpcsock_hold hold(att);
    if ((att->flags & PCPCSOCK_WANT_V6) != 0) pcpcsock_bring_in_line(att, AF_INET6, "pcpcsock_update");
    if ((att->flags & PCPCSOCK_WANT_V4) != 0 && att->sock != nullptr)
      pcpcsock_bring_in_line(att, AF_INET, "pcpcsock_update");
    next = att->next;
  }
}
