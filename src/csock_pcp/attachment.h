// Socket attachment: the inbound mappings kept for listening sockets of
// the runtime's socket layer.
//
// This folder owns the attachment records (one per attached socket, stored
// on the socket under the key "pcpcsock" and listed in csock_list of the
// thread's library state), the MAP item of each address family the socket
// takes, and the relays between those items and the caller's callbacks. It
// may call lifecycle/, items/ and core/ (the library state); the server
// list reader calls it after each load (update.h).
#pragma once

#include <zvrt/zvrt.h>

#include <cstdint>

#include "core/records.h"

// Bits of pcpcsock_attachment::flags.
enum : uint32_t {
  PCPCSOCK_ACTIVATED = 1u << 0,   // the mappings are wanted now
  PCPCSOCK_WANT_V4 = 1u << 1,     // the socket takes IPv4 (set at attach only)
  PCPCSOCK_WANT_V6 = 1u << 2,     // the socket takes IPv6 (set at attach only)
  PCPCSOCK_IFACENR_V4 = 1u << 3,  // ifacenr_v4 is set
  PCPCSOCK_IFADDR_V4 = 1u << 4,   // the IPv4 item uses the interface's address
  PCPCSOCK_IFACENR_V6 = 1u << 5,  // ifacenr_v6 is set
  PCPCSOCK_IFADDR_V6 = 1u << 6,   // the IPv6 item uses the interface's address
  // Activated while the family's item was already ending: a new item
  // follows once the ending one is gone.
  PCPCSOCK_RENEW_V4 = 1u << 7,
  PCPCSOCK_RENEW_V6 = 1u << 8,
};

struct pcpcsock_attachment {
  pcpcsock_attachment *next;  // in csock_list, attach order
  char *desc;                 // owned; every item gets it
  uint32_t protocol;          // SO_PROTOCOL of the socket
  uint16_t extport;           // wanted external port, host order (0: any)
  uint32_t cfgflags;          // PCPC_CFG_* for every item
  uint16_t port;              // bound port, host order; 0 for a raw socket
  int32_t ifacenr_v4;         // valid with PCPCSOCK_IFACENR_V4
  int32_t ifacenr_v6;         // valid with PCPCSOCK_IFACENR_V6
  csock *sock;                // none once closed or detached
  uint32_t flags;             // PCPCSOCK_*
  uint32_t itemtype;          // pcpitemtype of the items; 0 until set
  pcpitem *item_v4;
  pcpitem *item_v6;
  uint32_t nonce_v4[3];  // nonce of every IPv4 item of the attachment
  uint32_t nonce_v6[3];  // nonce of every IPv6 item of the attachment
  pcpc_group *group;     // group of the items; none until set
  void *userdata;        // the caller's value, also each item's user data
  pcpcsock_status_cb status_cb;
  pcpcsock_changed_cb changed_cb;
  uint32_t busy;    // operations of this folder in progress on the record
  uint32_t listed;  // 1 while in csock_list
};

// The key of the attachment in the socket's user data.
inline constexpr const char *kPcpcsockKey = "pcpcsock";

// The attachment of the socket, or none.
pcpcsock_attachment *pcpcsock_lookup(csock *sk);

// The process-wide debug handle "pcp" of the attachments, obtained on first
// use.
int pcpcsock_debug_handle();

// Results of pcpcsock_create_item.
enum pcpcsock_create_result {
  PCPCSOCK_CREATED = 0,
  PCPCSOCK_NO_CONTEXT = 1,    // the family has no context: nothing created
  PCPCSOCK_ALLOC_FAILED = 2,  // pcpc_map_alloc failed
  PCPCSOCK_DESC_FAILED = 3,   // the description could not be copied: no item
};

// Creates the item of family (2 or 10) on the family's context, for the
// context's own address, with the attachment's nonce, description, user
// data, group, item type and interface settings; it is not activated.
pcpcsock_create_result pcpcsock_create_item(pcpcsock_attachment *att, int family);

// Brings the family's item in line with its context: created when missing
// (and activated with the attachment), deleted when the family has no
// context. fn names the caller in the message of a failed creation.
void pcpcsock_bring_in_line(pcpcsock_attachment *att, int family, const char *fn);

// Activates the family's item when it has one; an item already ending is
// followed by a new one (PCPCSOCK_RENEW_*).
void pcpcsock_activate_family(pcpcsock_attachment *att, int family);

// pcpc_item_delete, unless the item is already ending.
void pcpcsock_end_item(pcpitem *item);

// Frees the attachment (out of csock_list, description and record) once
// nothing holds it: no socket, no item in either slot, no operation in
// progress.
void pcpcsock_free_if_unused(pcpcsock_attachment *att);

// Holds the attachment for the length of an operation that calls out (item
// activation and deletion may reach the caller's callbacks, which may
// close the socket); the record is freed at the end if nothing holds it
// then.
class pcpcsock_hold {
 public:
  explicit pcpcsock_hold(pcpcsock_attachment *att) : att_(att) { ++att_->busy; }
  ~pcpcsock_hold() {
    --att_->busy;
    pcpcsock_free_if_unused(att_);
  }
  pcpcsock_hold(const pcpcsock_hold &) = delete;
  pcpcsock_hold &operator=(const pcpcsock_hold &) = delete;

 private:
  pcpcsock_attachment *att_;
};

// Callbacks of the items (status_callback, changed_callback,
// deleted_callback of pcpc_map_alloc).
void pcpcsock_status_relay(pcpitem *item, pcpresult result);
void pcpcsock_changed_relay(pcpitem *item);
void pcpcsock_item_deleted(pcpitem *item, pcpresult result);

// Close callback pushed on the socket (data: the attachment).
void pcpcsock_socket_closed(csock *sk, void *data);
