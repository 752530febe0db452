// Walks and finds over the items of a context (declared in
// zorivazed/pcp.h), and the helpers the frame and the change sets use.
#pragma once

#include "core/records.h"

// True when the context has at least one item.
bool pcpc_ctx_has_items(pcpc_ctx *ctx);
