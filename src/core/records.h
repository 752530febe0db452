// The ground of the library: the records every subsystem shares (items,
// filters, groups, server contexts, transports, the per-thread library
// state and the per-thread netlink record), the per-thread library state
// (core/state.h) and the count of resource failures (core/resource.h).
// This folder calls nothing of the library. Fields keep their declaration
// order; ports and addresses are held in network byte order, times in
// elapsed seconds of the runtime clock.
#pragma once

#include <zvrt/zvrt.h>

#include <cstdint>

#include "zorivazed/pcp.h"

struct pcpc_filter;
struct pcpc_group;
struct pcpc_ctx;
struct pcpc_transport;
struct pcpcsock_attachment;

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

// Item states.
enum pcpc_item_state : uint32_t {
  PCPC_STATE_ALLOCATED = 0,
  PCPC_STATE_ACTIVATING = 1,
  PCPC_STATE_ACTIVE = 2,
  PCPC_STATE_RENEWING = 3,
  PCPC_STATE_ERRORCHECK = 4,
  PCPC_STATE_DEACTIVATING = 5,
  PCPC_STATE_DELETING = 6,
  PCPC_STATE_FREEING = 7,
};

// Bits of pcpitem::ifaceflags.
enum : uint8_t {
  PCPC_IFACE_IFACENR = 1,        // ifacenr is set
  PCPC_IFACE_USE_IFACEADDR = 2,  // use the interface's address
  PCPC_IFACE_USED_IFACENR = 4,   // used_ifacenr is valid
};

// Where an item's request stands in its transport's send window.
enum : uint8_t {
  PCPC_FLOW_NONE = 0,       // no request out
  PCPC_FLOW_QUEUED = 1,     // waits for room in the window
  PCPC_FLOW_IN_FLIGHT = 2,  // sent; holds one place until it ends
};

// Kinds of transport.
enum : int32_t {
  PCPC_TRANSPORT_SOCKET = 0,
  PCPC_TRANSPORT_NETLINK = 1,
};

// One remote-peer filter of a MAP item.
struct pcpc_filter {
  pcpc_filter *next;
  uint16_t port;      // remote port, network order; 0 = all ports
  pcpaddr addr;       // remote address; bits beyond the prefix are kept
  uint8_t prefixlen;  // stored form: an IPv4 prefix of n bits is 96 + n
};

// One MAP or PEER mapping.
struct pcpitem {
  pcpitem *next;  // next item in the transport's item list
  pcpc_ctx *ctx;  // owning context; none once the item left it
  pcpc_group *group;
  uint32_t mark;             // change-set mark: 0, 1 marked, 2 wait-delete
  uint32_t refresh_pending;  // the server's epoch changed: send again
  uint32_t state;            // pcpc_item_state
  uint32_t proxy;            // runs out at the end of its lifetime, no renewal
  ctransmit_runtime rt;      // "pcp_rt": repeats an outstanding request
  ctransmit_runtime ec;      // "pcp_ec": repeats the request in errorcheck
  uint32_t start_time;       // the wanted lifetime counts from here
  uint32_t lifetime;         // granted by the server
  uint32_t lasttime;         // last successful answer
  uint32_t endtime;          // when the item timer fires
  ctimer *timer;             // renewal point, expiry or deferred deletion
  uint32_t last_reply;       // last answer that matched the item
  uint32_t last_req;         // last attempt to send the request
  uint32_t last_req_error;   // 1 when that attempt failed
  uint32_t nonce[3];         // mapping nonce, sent as stored
  uint32_t opcode;           // PCPC_OPCODE_MAP or PCPC_OPCODE_PEER
  uint32_t result;           // pcpresult of the last completion
  uint8_t result_code;       // PCP result code of the last answer
  uint8_t protocol;          // IP protocol; 0 = all
  uint16_t iaddr_is_local;   // iaddr follows the context's own address
  pcpaddr iaddr;
  pcpaddr wanted_eaddr;
  pcpaddr eaddr;
  pcpaddr raddr;
  uint16_t eport;
  uint16_t rport;
  uint16_t iport;
  uint16_t wanted_eport;
  uint32_t wanted_lifetime;  // INFINITE_LIFETIME = no end
  uint32_t cfgflags;         // PCPC_CFG_* (low three bits)
  uint32_t filter_version_wanted;
  uint32_t filter_version_installed;
  uint32_t filter_version_sent;
  pcpc_filter *filters;
  uint16_t portset_wanted;
  uint16_t portset_got;
  uint16_t portset_first;  // network order
  uint8_t portset_parity_wanted;
  uint8_t portset_parity_got;
  uint8_t iprefixlen;       // stored form; 0 = no prefix
  uint8_t reply_prefixlen;  // stored form
  uint8_t proxy_error_ignored;
  uint8_t ifaceflags;  // PCPC_IFACE_*
  uint16_t ifacenr;
  uint16_t used_ifacenr;
  uint32_t itemtype;  // pcpitemtype
  char *desc;         // owned
  uint16_t desclen;
  uint16_t caddr_set;
  pcpaddr caddr;  // reported client address; never sent
  pcpc_status_cb status_callback;
  pcpc_changed_cb changed_callback;
  pcpc_deleted_cb deleted_callback;
  void *userdata;
  void *sockref;  // pcpcsock_attachment that owns the item
  uint32_t uniqid;
  // The transport's item list and its nonce index (items/item_list.cpp).
  pcpitem *prev;         // previous item in the list
  pcpc_transport *list;  // the transport whose list holds the item
  pcpitem *index_next;   // next item of the same nonce bucket
  uint32_t list_seq;     // order in the list: larger is later
  uint32_t index_hash;   // hash of the nonce the item is indexed by
  // The transport's send window (items/item_list.cpp, lifecycle/execute.cpp).
  pcpitem *sendq_next;      // next item waiting for the window
  pcpitem *sendq_prev;      // previous item waiting for the window
  uint32_t sendq_lifetime;  // lifetime of the request that waits
  uint8_t flow;             // PCPC_FLOW_*
  // Rules of the item's own requests (lifecycle/).
  uint64_t renew_sent_ms;  // last request of the held mapping (runtime clock, ms)
  uint64_t error_hold_ms;  // no errorcheck retry before this (runtime clock, ms)
  uint8_t granted;         // the server granted the mapping at least once
  uint8_t filters_lost;    // the server lost its state: the filters go again
  // The epoch of the last successful answer the item took (or held back as
  // an older copy), when it was received, and the server life
  // (pcpc_ctx::epoch_life) it belongs to. Older copies of answers are told
  // by it (udp/epoch.cpp).
  uint32_t answer_epoch;
  uint32_t answer_rxtime;
  uint32_t answer_life;
  uint32_t answer_flags;  // PCPC_ANSWER_*
};

// Bits of pcpitem::answer_flags.
enum : uint32_t {
  PCPC_ANSWER_SEEN = 1,       // the three answer_ fields are set
  PCPC_ANSWER_HELD_BACK = 2,  // the last one was an older copy
};

// A named group of items of one thread.
enum { PCPC_GROUP_NAME_MAX = 123 };
struct pcpc_group {
  pcpc_group *next;  // next group in the same hash bucket
  ctimer *timer;     // wait timer of a change set
  uint32_t tries;    // firings since the commit that started it
  char name[PCPC_GROUP_NAME_MAX + 1];
};

// The nonce index of a transport's item list: a hash table whose chains
// run through pcpitem::index_next. It has no table while the list is short
// or when memory for one was refused; the list is searched then.
struct pcpc_item_index {
  pcpitem **buckets;   // nbuckets chains; none without a table
  uint32_t nbuckets;   // a power of two
  uint32_t count;      // items in the list
  uint32_t resize_at;  // count at which the table is made or grown
  uint32_t next_seq;   // list_seq of the next item appended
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

// Node of the library's callback lists.
struct libpcp_cbnode {
  libpcp_cbnode *next;
  void (*callback)(void);
};

enum { LIBPCP_GROUP_BUCKETS = 32 };

// The library state of one thread.
struct libpcp_state {
  uint32_t initialized;
  filestrlist serverlist;  // "/var/tmp/pcpserver"
  uint32_t max_lifetime;
  pcpc_ctx *ctx_v4;
  pcpc_ctx *ctx_v6;
  zelipc *ipc;
  void (*serverlist_reload)(void);
  uint32_t proxy_mode;
  uint32_t exit_started;
  pcpcsock_attachment *csock_list;
  void (*got_announce_cb)(int family);
  void (*epoch_changed_cb)(int family);
  void (*pcpserver_changed_cb)(void);
  pcpc_group *groups[LIBPCP_GROUP_BUCKETS];
  libpcp_cbnode *itemstatus_cbs;
  libpcp_cbnode *ctx_notify_cbs;
  ctransmit_runtime reload_rt;  // "libpcp_reload": a load that ran out of resources
};

// The netlink transport record of one thread.
struct pcpc_nl_thread {
  pcpc_transport *transport;
  uint32_t family_info[4];  // [0] family id, [2] family header length
};
