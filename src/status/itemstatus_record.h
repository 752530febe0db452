// The item status record's serialiser description, its type cache and the
// decoding wrappers the register functions hand to the bus.
#pragma once

#include <zvrt/config.h>
#include <zvrt/ipc.h>

#include <cstddef>

#include "zorivazed/pcp.h"

// {handler, data} allocated by pcpitemstatus_event_register_with_cbdata.
struct pcpitemstatus_cbpair {
  pcpitemstatus_cbdata_handler callback;
  void *data;
};

// Size of the encode buffer of pcpitemstatus_event_send.
inline constexpr size_t PCPITEMSTATUS_BUFSIZE = 16384;

// The value table of pcpitemstate, ended by an empty pair.
extern const config_enumval pcpitemstate_values[];
// The field rows of pcpitemstatus, in record order, ended by an empty row.
extern const config_field pcpitemstatus_fields[];
// Number of field rows (without the end row).
extern const size_t pcpitemstatus_field_count;
// The record description handed to every serialiser call.
extern const config_descriptor pcpitemstatus_descriptor;
// Process-wide type slot handed to the serialiser beside the description;
// written only by the serialiser.
extern void *pcpitemstatus_type_cache;

// Encodes the record into buf; the length, negative when it does not fit.
int pcpitemstatus_encode(const pcpitemstatus *status, void *buf, size_t size);

// Decodes a received payload into a record: a record of default values when
// it cannot be decoded, null only when even that fails. The caller frees it.
pcpitemstatus *pcpitemstatus_decode(const void *payload, size_t len);

// Decoding wrappers, one per register form. Their handler data is the
// handler itself, the bus's zelipc_cbpair, or our pcpitemstatus_cbpair.
void pcpitemstatus_wrapper(zelipc *ipc, const char *event, const void *payload, size_t len, void *data);
void pcpitemstatus_wrapper_buspair(zelipc *ipc, const char *event, const void *payload, size_t len, void *data);
void pcpitemstatus_wrapper_pair(zelipc *ipc, const char *event, const void *payload, size_t len, void *data);
