// Server contexts: the record of one address family's server, the epoch
// check both transports use, destruction through the transport's
// operations, and the setters (exported, zorivazed/pcp.h). The creation of
// a context belongs to its transport (udp/, netlink/). This folder may call
// lifecycle/ and what lies below it.
#pragma once

#include "core/records.h"

// The maximum lifetime a context uses when 0 is given at creation.
enum : uint32_t { PCPC_DEFAULT_MAX_LIFETIME = 600 };

// True when the context's transport is of the kind (PCPC_TRANSPORT_*).
bool pcpc_ctx_is_kind(const pcpc_ctx *ctx, int32_t kind);

// The epoch check of RFC 6887 section 8.5: item is the item whose
// successful answer carried the epoch, or none for an ANNOUNCE.
void pcpc_check_epoch(pcpc_ctx *ctx, pcpitem *item, uint32_t epoch);

// A successful answer for the item that the server sent before the last
// one the item took: by the item's last epoch and the time it arrived, the
// answer's epoch lies further back than the epoch check's slack allows, in
// the same server life; after an older copy was held back, also any answer
// whose epoch did not move on from that copy's. Such an answer is not
// applied to the item.
bool pcpc_answer_is_older(const pcpc_ctx *ctx, const pcpitem *item, uint32_t epoch);
// The epoch check for such an older copy: the context reacts as to any
// epoch (a restart refreshes every active item, the answering one too),
// but a consistent one is no announcement.
void pcpc_check_epoch_of_older(pcpc_ctx *ctx, uint32_t epoch);
// Records the epoch of the successful answer the item takes, or of the
// older copy it held back (held_back 1).
void pcpc_answer_seen(const pcpc_ctx *ctx, pcpitem *item, uint32_t epoch, bool held_back);

// Handler of the context's epoch timer (arg: context).
void pcpc_epoch_timer_handler(ctimer *timer, void *arg);
