// Named groups of items and change sets (exported functions in
// zorivazed/pcp.h).
#pragma once

#include <cstdint>

#include "core/records.h"

// Hash of the first 123 characters of name (characters taken as signed
// 8-bit values, h = rotl(h, 7) + c); the bucket is hash & 31.
uint32_t pcpc_group_hash(const char *name);

// Handler of a group's wait timer.
void pcpc_group_wait_handler(ctimer *timer, void *group);

// Stops the group's timer and frees the record (it must be off its bucket).
void pcpc_group_release(pcpc_group *group);

// The group of that name in the table of LIBPCP_GROUP_BUCKETS chains, made
// and added when there is none; null when memory for it was refused
// (logged).
pcpc_group *pcpc_group_find_or_add(pcpc_group **buckets, const char *name);
