// Items: the item record and its cache, the item list of a transport with
// its nonce index (items/item_list.h), lookup, groups and change sets
// (items/groups.h), filters, names, addresses and the accessors. Callers
// hand in the context; this folder never reaches into the library state.
// It may call core/ and the exported item operations of zorivazed/pcp.h.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "items/item_list.h"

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
void pcpc_item_set_sockref(pcpitem *item, void *sockref);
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

// The record's release: state freeing; runtimes and timer released; out
// of its list when still in one; filters and description freed; the record
// goes back to the "pcpitem" cache. No callback, no publication. Returns
// the transport list the item left, or none.
pcpc_transport *pcpc_item_free(pcpitem *item);
