// The attachment record: lookup, the items of its families, their
// callbacks, the socket's close and the end of the record.
#include "csock_pcp/attachment.h"

#include <netinet/in.h>

#include <atomic>
#include <initializer_list>

#include "core/state.h"
#include "csock_pcp/update.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"

namespace {

std::atomic<int> debug_handle{-1};

// The fields of one family.
struct family_view {
  pcpitem **slot;
  const uint32_t *nonce;
  int32_t ifacenr;
  uint32_t ifacenr_flag;
  uint32_t ifaddr_flag;
  uint32_t renew_flag;
  const char *name;  // "v4" or "v6"
};

family_view view_of(pcpcsock_attachment *att, int family) {
  if (family == AF_INET6)
    return {&att->item_v6,     att->nonce_v6, att->ifacenr_v6, PCPCSOCK_IFACENR_V6, PCPCSOCK_IFADDR_V6,
            PCPCSOCK_RENEW_V6, "v6"};
  return {&att->item_v4,     att->nonce_v4, att->ifacenr_v4, PCPCSOCK_IFACENR_V4, PCPCSOCK_IFADDR_V4,
          PCPCSOCK_RENEW_V4, "v4"};
}

bool ending(const pcpitem *item) {
  return item->state == PCPC_STATE_DELETING || item->state == PCPC_STATE_FREEING;
}

void unlink_from_list(pcpcsock_attachment *att) {
  if (!att->listed) return;
  att->listed = 0;
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  for (pcpcsock_attachment **p = &st->csock_list; *p != nullptr; p = &(*p)->next) {
    if (*p == att) {
      *p = att->next;
      break;
    }
  }
  att->next = nullptr;
}

void free_attachment(pcpcsock_attachment *att) {
  unlink_from_list(att);
  zv_free(att->desc);
  zv_free(att);
}

}  // namespace

pcpcsock_attachment *pcpcsock_lookup(csock *sk) {
  return static_cast<pcpcsock_attachment *>(csock_get_userdata(sk, kPcpcsockKey));
}

int pcpcsock_debug_handle() {
  int h = debug_handle.load();
  if (h == -1) {
    h = debug_gethandle("pcp");
    debug_handle.store(h);
  }
  return h;
}

pcpcsock_create_result pcpcsock_create_item(pcpcsock_attachment *att, int family) {
  inaddr local{};
  if (libpcp_get_local_address(family, &local) != 0) return PCPCSOCK_NO_CONTEXT;
  pcpitem *item = pcpc_map_alloc(nullptr, static_cast<uint8_t>(att->protocol), &local, att->port, nullptr, att->extport,
                                 INFINITE_LIFETIME, att->cfgflags, pcpcsock_status_relay, pcpcsock_changed_relay,
                                 pcpcsock_item_deleted);
  if (item == nullptr) return PCPCSOCK_ALLOC_FAILED;
  // A mapping without its description would not be what the caller asked
  // for: the item goes again (nobody has seen it) and the creation counts
  // as failed.
  if (pcpc_item_set_desc(item, att->desc, 0) != 0) {
    pcpc_item_release(item);
    return PCPCSOCK_DESC_FAILED;
  }
  if (pcpc_item_set_sockref(item, att) != 0) {
    pcpc_item_release(item);
    return PCPCSOCK_ALLOC_FAILED;
  }
  family_view f = view_of(att, pcpc_item_family(item));
  *f.slot = item;
  pcpc_item_set_nonce(item, f.nonce[0], f.nonce[1], f.nonce[2]);
  pcpc_item_set_userdata(item, att->userdata);
  if (att->group != nullptr) pcpc_item_set_group(item, att->group);
  if (att->itemtype != 0) pcpc_item_set_itemtype(item, static_cast<pcpitemtype>(att->itemtype));
  if ((att->flags & f.ifacenr_flag) != 0) pcpc_item_set_ifacenr(item, f.ifacenr);
  if ((att->flags & f.ifaddr_flag) != 0) pcpc_item_use_ifaceaddr(item, 1);
  int debug = pcpcsock_debug_handle();
  if (att->sock != nullptr && debug_enabled(debug))
    dbgmsg(debug, "pcpcsock: %s: %s item %s", csock_getsockname(att->sock), f.name, pcpc_item_name(item));
  return PCPCSOCK_CREATED;
}

void pcpcsock_activate_family(pcpcsock_attachment *att, int family) {
  family_view f = view_of(att, family);
  pcpitem *item = *f.slot;
  if (item == nullptr) return;
  if (ending(item)) {
    att->flags |= f.renew_flag;
    return;
  }
  pcpc_item_activate(item);
}

void pcpcsock_bring_in_line(pcpcsock_attachment *att, int family, const char *fn) {
  family_view f = view_of(att, family);
  if (libpcp_get_ctx_for_family(family) == nullptr) {
    if (*f.slot != nullptr) pcpcsock_end_item(*f.slot);
    return;
  }
  if (*f.slot == nullptr) {
    switch (pcpcsock_create_item(att, family)) {
      case PCPCSOCK_CREATED:
      case PCPCSOCK_NO_CONTEXT:
        break;
      case PCPCSOCK_ALLOC_FAILED:
        errmsg("%s: pcpc_map_alloc failed (%s)", fn, f.name);
        return;
      case PCPCSOCK_DESC_FAILED:
        errmsg("%s: description not copied (%s)", fn, f.name);
        return;
    }
  }
  if ((att->flags & PCPCSOCK_ACTIVATED) != 0) pcpcsock_activate_family(att, family);
}

void pcpcsock_end_item(pcpitem *item) {
  if (!ending(item)) pcpc_item_delete(item);
}

void pcpcsock_free_if_unused(pcpcsock_attachment *att) {
  if (att->busy != 0 || att->sock != nullptr || att->item_v4 != nullptr || att->item_v6 != nullptr) return;
  free_attachment(att);
}

// An item whose attachment was released with the thread's state has no
// sockref left.
void pcpcsock_status_relay(pcpitem *item, pcpresult result) {
  auto *att = static_cast<pcpcsock_attachment *>(pcpc_item_get_sockref(item));
  if (att != nullptr && att->sock != nullptr) att->status_cb(att->sock, item, result);
}

void pcpcsock_changed_relay(pcpitem *item) {
  auto *att = static_cast<pcpcsock_attachment *>(pcpc_item_get_sockref(item));
  if (att != nullptr && att->sock != nullptr) att->changed_cb(att->sock, item);
}

void pcpcsock_item_deleted(pcpitem *item, pcpresult) {
  auto *att = static_cast<pcpcsock_attachment *>(pcpc_item_get_sockref(item));
  if (att == nullptr) return;
  pcpcsock_hold hold(att);
  for (int family : {AF_INET, AF_INET6}) {
    family_view f = view_of(att, family);
    if (*f.slot != item) continue;
    *f.slot = nullptr;
    // Activated again while this item was ending: its successor follows.
    bool renew = (att->flags & f.renew_flag) != 0;
    att->flags &= ~f.renew_flag;
    if (renew && att->sock != nullptr && (att->flags & PCPCSOCK_ACTIVATED) != 0)
      pcpcsock_bring_in_line(att, family, "pcpcsock_item_deleted");
  }
}

void pcpcsock_socket_closed(csock *sk, void *data) {
  auto *att = static_cast<pcpcsock_attachment *>(data);
  pcpcsock_hold hold(att);
  if (att->sock == sk) {
    csock_unset_userdata(sk, kPcpcsockKey);
    att->sock = nullptr;
  }
  // Without its socket the attachment's items can never be used again,
  // activated or not. Their deleted callbacks free the record.
  att->flags &= ~(PCPCSOCK_ACTIVATED | PCPCSOCK_RENEW_V4 | PCPCSOCK_RENEW_V6);
  if (att->item_v4 != nullptr) pcpcsock_end_item(att->item_v4);
  if (att->item_v6 != nullptr) pcpcsock_end_item(att->item_v6);
}

void pcpcsock_forget_groups(libpcp_state *st) {
  for (pcpcsock_attachment *att = st->csock_list; att != nullptr; att = att->next) {
    att->group = nullptr;
    for (pcpitem *item : {att->item_v4, att->item_v6})
      if (item != nullptr) pcpc_item_set_group(item, nullptr);
  }
}

void pcpcsock_release_all(libpcp_state *st) {
  while (pcpcsock_attachment *att = st->csock_list) {
    st->csock_list = att->next;
    att->listed = 0;
    if (att->sock != nullptr) {
      csock_pop_closecb(att->sock, pcpcsock_socket_closed, att);
      csock_unset_userdata(att->sock, kPcpcsockKey);
    }
    // An item still in a slot (one whose deferred deletion never came) no
    // longer refers to the record.
    for (pcpitem *item : {att->item_v4, att->item_v6})
      if (item != nullptr) pcpc_item_set_sockref(item, nullptr);
    zv_free(att->desc);
    zv_free(att);
  }
}
