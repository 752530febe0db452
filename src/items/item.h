// Items: the item record and its cache, the item list of a transport with
// its nonce index (items/item_list.h), lookup, groups and change sets
// (items/groups.h), filters, names, addresses and the accessors. Callers
// hand in the context; this folder never reaches into the library state.
// It may call core/ and the exported item operations of zorivazed/pcp.h.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "items/item_list.h"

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

// One remote-peer filter of a MAP item.
struct pcpc_filter {
  pcpc_filter *next;
  uint16_t port;      // remote port, network order; 0 = all ports
  pcpaddr addr;       // remote address; bits beyond the prefix are kept
  uint8_t prefixlen;  // stored form: an IPv4 prefix of n bits is 96 + n
};

// What a plain MAP item never uses: the remote peer of a PEER item, a
// wanted external address, the reported client address, the description,
// the filters, the interface number, the port set, the socket attachment
// and the errorcheck runtime.
// Made zero-filled on first use (pcpc_item_extra_make), freed with the
// item; an item without one reads it as all zero (pcpc_extra), and its
// wanted external address as the unspecified one (pcpc_item_wanted_eaddr).
struct pcpc_item_extra {
  pcpc_filter *filters;  // remote-peer filters of a MAP item
  char *desc;            // owned
  void *sockref;         // pcpcsock_attachment that owns the item
  // "pcp_ec": repeats the request in errorcheck. Made on the item's first
  // errorcheck (pcpc_item_ec_runtime), none before; kept with its send
  // count until the record is freed.
  ctransmit_runtime *ec;
  pcpaddr raddr;         // remote peer of a PEER item
  pcpaddr caddr;         // reported client address; never sent
  pcpaddr wanted_eaddr;  // valid when wanted_eaddr_set
  uint16_t rport;
  uint16_t desclen;
  uint16_t ifacenr;
  uint16_t portset_wanted;
  uint16_t portset_got;
  uint16_t portset_first;  // network order
  uint8_t caddr_set;
  uint8_t portset_parity_wanted;
  uint8_t portset_parity_got;
  uint8_t filters_lost;  // the server lost its state: the filters go again
  uint8_t wanted_eaddr_set;
};

// One MAP or PEER mapping. Fields are grouped by width (pointers, 64-bit,
// the runtimes, 32-bit, addresses, 16-bit, 8-bit) so that the record has
// no holes; small values are held in the narrowest type that fits them.
struct pcpitem {
  pcpitem *next;  // next item in the transport's item list
  // What an answer's lookup reads of the record, on its first cache line.
  uint32_t nonce[3];        // mapping nonce, sent as stored
  uint32_t sendq_lifetime;  // lifetime of the request that waits
  pcpc_ctx *ctx;            // owning context; none once the item left it
  pcpc_group *group;
  ctimer *timer;  // renewal point, expiry or deferred deletion
  // What a plain MAP item never uses (pcpc_item_extra below); none until
  // first needed.
  pcpc_item_extra *extra;
  pcpc_status_cb status_callback;
  pcpc_changed_cb changed_callback;
  pcpc_deleted_cb deleted_callback;
  void *userdata;
  // The transport's item list (items/item_list.cpp).
  pcpitem *prev;         // previous item in the list
  pcpc_transport *list;  // the transport whose list holds the item
  // The transport's send window (items/item_list.cpp, lifecycle/execute.cpp).
  pcpitem *sendq_next;  // next item waiting for the window
  pcpitem *sendq_prev;  // previous item waiting for the window
  // Rules of the item's own requests (lifecycle/).
  uint64_t renew_sent_ms;    // last request of the held mapping (runtime clock, ms)
  uint64_t error_hold_ms;    // no errorcheck retry before this (runtime clock, ms)
  ctimer_store timer_store;  // holds the item timer; `timer` points into it while set
  ctransmit_runtime rt;      // "pcp_rt": repeats an outstanding request
  uint32_t start_time;       // the wanted lifetime counts from here
  uint32_t lifetime;         // granted by the server
  uint32_t lasttime;         // last successful answer
  uint32_t endtime;          // when the item timer fires
  uint32_t last_reply;       // last answer that matched the item
  uint32_t last_req;         // last attempt to send the request
  uint32_t wanted_lifetime;  // INFINITE_LIFETIME = no end
  uint32_t filter_version_wanted;
  uint32_t filter_version_installed;
  uint32_t filter_version_sent;
  uint32_t uniqid;
  // The epoch of the last successful answer the item took (or held back as
  // an older copy), when it was received, and the server life
  // (pcpc_ctx::epoch_life) it belongs to. Older copies of answers are told
  // by it (udp/epoch.cpp).
  uint32_t answer_epoch;
  uint32_t answer_rxtime;
  uint32_t answer_life;
  pcpaddr iaddr;
  pcpaddr eaddr;
  uint16_t eport;
  uint16_t iport;
  uint16_t wanted_eport;
  uint16_t used_ifacenr;
  uint8_t mark;             // change-set mark: 0, 1 marked, 2 wait-delete
  uint8_t state;            // pcpc_item_state
  uint8_t opcode;           // PCPC_OPCODE_MAP or PCPC_OPCODE_PEER
  uint8_t result;           // pcpresult of the last completion
  uint8_t result_code;      // PCP result code of the last answer
  uint8_t protocol;         // IP protocol; 0 = all
  uint8_t cfgflags;         // PCPC_CFG_* (low three bits)
  uint8_t iprefixlen;       // stored form; 0 = no prefix
  uint8_t reply_prefixlen;  // stored form
  uint8_t proxy_error_ignored;
  uint8_t ifaceflags;    // PCPC_IFACE_*
  uint8_t flow;          // PCPC_FLOW_*
  uint8_t answer_flags;  // PCPC_ANSWER_*
  uint8_t itemtype;      // pcpitemtype (all its values fit)
  // Yes/no facts, one bit each.
  bool refresh_pending : 1;  // the server's epoch changed: send again
  bool proxy : 1;            // runs out at the end of its lifetime, no renewal
  bool last_req_error : 1;   // the last attempt to send failed
  bool iaddr_is_local : 1;   // iaddr follows the context's own address
  bool granted : 1;          // the server granted the mapping at least once
};

// Bits of pcpitem::answer_flags.
enum : uint8_t {
  PCPC_ANSWER_SEEN = 1,       // the three answer_ fields are set
  PCPC_ANSWER_HELD_BACK = 2,  // the last one was an older copy
};

// The item's extra record, or a shared all-zero one when it has none.
extern const pcpc_item_extra pcpc_no_extra;
inline const pcpc_item_extra &pcpc_extra(const pcpitem *item) {
  return item->extra != nullptr ? *item->extra : pcpc_no_extra;
}
// The item's extra record, made zero-filled on first use; null (logged
// under fn's name unless fn is null; the item unchanged) when there is no
// memory for it.
pcpc_item_extra *pcpc_item_extra_make(pcpitem *item, const char *fn);
// The external address the caller asked for: the one kept in the extra
// record, else the unspecified address of the item's family.
const pcpaddr *pcpc_item_wanted_eaddr(const pcpitem *item);
// Keeps a wanted external address; false (logged under fn's name, the
// item unchanged) without memory for the extra record.
bool pcpc_item_keep_wanted_eaddr(pcpitem *item, const pcpaddr *addr, const char *fn);

// The errorcheck runtime, or null when the item has none yet.
inline ctransmit_runtime *pcpc_item_ec(const pcpitem *item) {
  return item->extra != nullptr ? item->extra->ec : nullptr;
}

// A named group of items of one thread.
enum { PCPC_GROUP_NAME_MAX = 123 };
struct pcpc_group {
  pcpc_group *next;  // next group in the same hash bucket
  ctimer *timer;     // wait timer of a change set
  uint32_t tries;    // firings since the commit that started it
  char name[PCPC_GROUP_NAME_MAX + 1];
};

// One line naming the item for log messages ("MAP udp [10.0.0.2]:5000 0
// (allocated) 0x..."), in a per-thread buffer overwritten by the next call.
const char *pcpc_item_name(const pcpitem *item);

// "allocated" ... "freeing", "undefined" for any other value.
const char *pcpc_state_name(uint32_t state);

// "IP" for protocol 0, else the platform's name of the protocol.
const char *pcpc_proto_name(uint32_t protocol);

// The shared text ring: seven buffers of PCPC_TEXTRING_SIZE bytes. Each
// call hands out the next one; a text stays valid for six further calls.
enum { PCPC_TEXTRING_COUNT = 7, PCPC_TEXTRING_SIZE = 64 };
char *pcpc_textring_next();

// True when bytes 0..9 are zero and bytes 10, 11 are 0xFF.
bool pcpaddr_is_v4mapped(const pcpaddr *a);
// All 16 bytes equal.
bool pcpaddr_equal(const pcpaddr *a, const pcpaddr *b);
// ::ffff:0.0.0.0 for family 2, :: otherwise.
void pcpaddr_set_unspecified(int family, pcpaddr *out);

// The family of the item: its context's, or by its internal address once
// it left its context.
int pcpc_item_family(const pcpitem *item);

// True when the item's context is of the netlink kind.
bool pcpc_item_on_netlink(const pcpitem *item);

// The listening-socket attachment that owns the item.
// Setting one may fail (no memory for the extra record): -1, logged, the
// item unchanged; 0 otherwise.
int pcpc_item_set_sockref(pcpitem *item, void *sockref);
void *pcpc_item_get_sockref(const pcpitem *item);

// The internal port on the wire: 0 for a mapping of all protocols.
uint16_t pcpc_item_wire_iport(const pcpitem *item);
// What a request with a non-zero lifetime suggests as external port and
// address: what the caller wanted until the server granted the mapping,
// then what the server assigned, so that a server that lost its state can
// make the same mapping again.
uint16_t pcpc_item_suggested_eport(const pcpitem *item);
const pcpaddr *pcpc_item_suggested_eaddr(const pcpitem *item);

// True when the context has at least one item.
bool pcpc_ctx_has_items(pcpc_ctx *ctx);

// The process-wide cache "pcpitem" of the item records, made when the
// library is loaded and destroyed when it is unloaded.
void pcpc_item_cache_create();
void pcpc_item_cache_destroy();

// The errorcheck runtime of the item, made zero-filled on first use; null
// when there is none and no memory for one.
ctransmit_runtime *pcpc_item_ec_runtime(pcpitem *item);

// The record's release: state freeing; runtimes and timer released; out
// of its list when still in one; filters and description freed; the record
// goes back to the "pcpitem" cache. No callback, no publication. Returns
// the transport list the item left, or none.
pcpc_transport *pcpc_item_free(pcpitem *item);
