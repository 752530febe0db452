// Switching an attachment's mappings on and off, and ending the
// attachment.
#include <netinet/in.h>

#include "csock_pcp/attachment.h"

namespace {

pcpcsock_attachment *attached(csock *sk, const char *fn) {
  pcpcsock_attachment *att = pcpcsock_lookup(sk);
  if (att == nullptr) bugmsg("%s: no pcp", fn);
  return att;
}

void deactivate_both(pcpcsock_attachment *att) {
  if ((att->flags & PCPCSOCK_ACTIVATED) == 0) return;
  att->flags &= ~(PCPCSOCK_RENEW_V4 | PCPCSOCK_RENEW_V6);
  if (att->item_v4 != nullptr) pcpcsock_end_item(att->item_v4);
  if (att->item_v6 != nullptr) pcpcsock_end_item(att->item_v6);
  att->flags &= ~PCPCSOCK_ACTIVATED;
}

// Deletes the family's item; the attachment stays activated while the
// other family has one.
void deactivate_one(pcpcsock_attachment *att, int family) {
  if ((att->flags & PCPCSOCK_ACTIVATED) == 0) return;
  pcpitem *item = family == AF_INET ? att->item_v4 : att->item_v6;
  att->flags &= ~(family == AF_INET ? PCPCSOCK_RENEW_V4 : PCPCSOCK_RENEW_V6);
  if (item != nullptr) pcpcsock_end_item(item);
  pcpitem *other = family == AF_INET ? att->item_v6 : att->item_v4;
  if (other == nullptr) att->flags &= ~PCPCSOCK_ACTIVATED;
}

// The attachment of sk for pcpcsock_close and its family forms.
pcpcsock_attachment *closing(csock *sk) {
  pcpcsock_attachment *att = attached(sk, "pcpcsock_close");
  if (att != nullptr && att->sock != sk) {
    bugmsg("pcpcsock_close: socket does not match!");
    return nullptr;
  }
  return att;
}

void close_attachment(csock *sk, pcpcsock_attachment *att) {
  pcpcsock_hold hold(att);
  csock_pop_closecb(sk, pcpcsock_socket_closed, att);
  att->sock = nullptr;
  deactivate_both(att);
  csock_unset_userdata(sk, kPcpcsockKey);
  // Without its socket nothing can reach the attachment's items again:
  // those never activated go too, and the last one's deleted callback
  // frees the record (at once when there is none).
  att->flags &= ~(PCPCSOCK_RENEW_V4 | PCPCSOCK_RENEW_V6);
  if (att->item_v4 != nullptr) pcpcsock_end_item(att->item_v4);
  if (att->item_v6 != nullptr) pcpcsock_end_item(att->item_v6);
}

int close_family(csock *sk, int family) {
  pcpcsock_attachment *att = closing(sk);
  if (att == nullptr) return -1;
  pcpitem *other = family == AF_INET ? att->item_v6 : att->item_v4;
  if (other != nullptr) {
    pcpcsock_hold hold(att);
    deactivate_one(att, family);
    return 0;
  }
  close_attachment(sk, att);
  return 0;
}

}  // namespace

int pcpcsock_activate(csock *sk) {
  pcpcsock_attachment *att = attached(sk, "pcpcsock_activate");
  if (att == nullptr) return -1;
  pcpcsock_hold hold(att);
  att->flags |= PCPCSOCK_ACTIVATED;
  // A family whose item ended since (deactivated, refused, deleted with its
  // group) gets a new one.
  if ((att->flags & PCPCSOCK_WANT_V4) != 0) pcpcsock_bring_in_line(att, AF_INET, "pcpcsock_activate");
  if ((att->flags & PCPCSOCK_WANT_V6) != 0 && att->sock != nullptr)
    pcpcsock_bring_in_line(att, AF_INET6, "pcpcsock_activate");
  return 0;
}

int pcpcsock_deactivate(csock *sk) {
  pcpcsock_attachment *att = attached(sk, "pcpcsock_deactivate");
  if (att == nullptr) return -1;
  pcpcsock_hold hold(att);
  deactivate_both(att);
  return 0;
}

int pcpcsock_deactivate_v4(csock *sk) {
  pcpcsock_attachment *att = attached(sk, "pcpcsock_deactivate");
  if (att == nullptr) return -1;
  pcpcsock_hold hold(att);
  deactivate_one(att, AF_INET);
  return 0;
}

int pcpcsock_deactivate_v6(csock *sk) {
  pcpcsock_attachment *att = attached(sk, "pcpcsock_deactivate");
  if (att == nullptr) return -1;
  pcpcsock_hold hold(att);
  deactivate_one(att, AF_INET6);
  return 0;
}

int pcpcsock_close(csock *sk) {
  pcpcsock_attachment *att = closing(sk);
  if (att == nullptr) return -1;
  close_attachment(sk, att);
  return 0;
}

int pcpcsock_close_v4(csock *sk) {
  return close_family(sk, AF_INET);
}

int pcpcsock_close_v6(csock *sk) {
  return close_family(sk, AF_INET6);
}
