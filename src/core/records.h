// The ground of the library: the PCP result codes and the records that
// every subsystem reaches through an item (server contexts, transports and
// their operations), the per-thread library state (core/state.h) and the
// count of resource failures (core/resource.h). This folder calls nothing
// of the library. The item records are in items/item.h. Fields keep their
// declaration order; ports and addresses are held in network byte order,
// times in elapsed seconds of the runtime clock.
#pragma once

#include <zvrt/zvrt.h>

#include <cstdint>

#include "zorivazed/pcp.h"

struct pcpc_filter;
struct pcpc_group;
struct pcpc_ctx;
struct pcpc_transport;
struct pcpcsock_attachment;
struct pcpitem;

// PCP result codes (RFC 6887 section 7.4) that the library acts on.
enum : uint8_t {
  PCP_RESULT_SUCCESS = 0,
  PCP_RESULT_UNSUPP_VERSION = 1,
  PCP_RESULT_NOT_AUTHORIZED = 2,
  PCP_RESULT_UNSUPP_OPCODE = 4,
  PCP_RESULT_NETWORK_FAILURE = 7,
  PCP_RESULT_NO_RESOURCES = 8,
  PCP_RESULT_USER_EX_QUOTA = 10,
  PCP_RESULT_CANNOT_PROVIDE_EXTERNAL = 11,
};

// Kinds of transport.
enum : int32_t {
  PCPC_TRANSPORT_SOCKET = 0,
  PCPC_TRANSPORT_NETLINK = 1,
};

// The nonce index of a transport's item list: an open-addressing table
// of nslots slots, each the hash of an item's nonce (0: empty) and the
// item. It has no table while the list is short or when memory for one
// was refused; the list is searched then.
struct pcpc_item_index {
  pcpitem **slots;     // nslots items; none without a table
  uint32_t *hashes;    // nslots hashes, in the same block as `slots`
  uint32_t nslots;     // more than count
  uint32_t count;      // items in the list
  uint32_t resize_at;  // count at which the table is made or grown
  uint32_t failure_logged;
};

// What a transport does for the contexts and items it carries; each
// transport fills one table (udp/, netlink/) and the rest of the library
// reaches it through pcpc_transport::ops only.
struct pcpc_transport_ops {
  int32_t kind;  // PCPC_TRANSPORT_*
  // The item's MAP or PEER request with the lifetime: 0 handed over,
  // non-zero when it could not be.
  int (*send_map)(pcpitem *item, uint32_t lifetime);
  int (*send_peer)(pcpitem *item, uint32_t lifetime);
  // The context's ANNOUNCE request; 0 handed over.
  int (*send_announce)(pcpc_ctx *ctx);
  // Releases what the context holds of the transport, and the context.
  void (*close)(pcpc_ctx *ctx);
  // Opens the way to the server afresh after the server's address changed:
  // 0, or -1 (logged). None when the transport has nothing to open.
  int (*reopen)(pcpc_ctx *ctx);
};

// The transport behind one or more contexts.
struct pcpc_transport {
  const pcpc_transport_ops *ops;  // none: the transport can do nothing
  pcpitem *items;                 // all items of all contexts using it, in order
  pcpitem *items_tail;            // last item of `items`, for O(1) append
  pcpc_ctx *contexts;             // netlink kind: the thread's netlink contexts
  csock_sockaddr server_sa;       // socket kind: server, port 5351
  csock *client_sock;             // socket kind: connected UDP client socket
  csock *mcast_sock;              // socket kind: port 5350, ANNOUNCE
  ctransmit_runtime reopen_rt;    // socket kind: "pcpc_reopen"
  pcpc_item_index index;          // nonce index of `items`
  // Socket kind: the requests in flight are bounded by what the receive
  // buffer holds of their answers (window; 0 = no bound). Requests beyond
  // it wait in order and leave as places become free.
  uint32_t window;
  uint32_t in_flight;
  pcpitem *sendq_head;
  pcpitem *sendq_tail;
  uint32_t server_ifindex;  // socket kind: interface towards the server; 0 unknown
};

typedef void (*pcpc_ctx_cb)(pcpc_ctx *ctx);
typedef int (*pcpc_send_fn)(pcpc_ctx *ctx, const uint8_t *bytes, size_t len);

// The PCP server of one address family as one thread sees it.
struct pcpc_ctx {
  int32_t family;         // 2 or 10
  uint32_t max_lifetime;  // largest lifetime asked for (600 when 0 given)
  pcpaddr local_addr;     // the context's own address (PCP client address)
  uint16_t local_port;    // socket kind: client socket port, network order
  uint32_t proxy;
  uint32_t epoch_known;
  uint32_t server_epoch;
  uint32_t epoch_rxtime;
  pcpc_ctx_cb got_announce_cb;
  pcpc_ctx_cb epoch_changed_cb;
  ctimer *epoch_timer;
  uint8_t refresh_due;
  uint8_t retry_due;
  pcpitem *epoch_item;  // its answer revealed the epoch change
  uint32_t epoch_life;  // changes whenever the epoch shows a restart
  pcpc_transport *transport;
  pcpc_ctx *next;  // netlink kind: next context of the transport
  pcpc_send_fn send;
};

// Buckets of the thread's group table.
enum { LIBPCP_GROUP_BUCKETS = 32 };
