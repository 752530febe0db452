// Packet tracing hook: callers may call it freely; it prints nothing.
#include "core/records.h"

void show_pcp_packet(const void *, size_t) {}
