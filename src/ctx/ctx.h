// Server contexts (create, update, destroy and the setters are exported,
// zorivazed/pcp.h) and what the rest of the library asks of them.
#pragma once

#include "core/records.h"

// The maximum lifetime a context uses when 0 is given at creation.
enum : uint32_t { PCPC_DEFAULT_MAX_LIFETIME = 600 };

// True when the context's transport is of the kind (PCPC_TRANSPORT_*).
bool pcpc_ctx_is_kind(const pcpc_ctx *ctx, int32_t kind);
