// PCP messages on the wire (RFC 6887 version 2 with the DESCRIPTION option
// of RFC 7220 and the PORT_SET option of RFC 7753): the MAP, PEER and
// ANNOUNCE requests, the answers and the dispatch of received messages.
// This folder may call ctx/, lifecycle/ and what lies below them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

enum : size_t {
  PCPC_REQUEST_BUFSIZE = 2048,  // the encoding scratch buffer
  PCPC_MESSAGE_MAX = 1100,      // RFC 6887: no PCP message is longer
  PCPC_HEADER_LEN = 24,         // common request and answer header
  PCPC_MAP_LEN = 60,            // header and MAP data, before options
  PCPC_PEER_LEN = 80,           // header and PEER data, before options
};

// PCP version and opcodes (the result codes are in core/records.h).
enum : uint8_t {
  PCP_VERSION = 2,
  PCP_OPCODE_ANNOUNCE = 0,
  PCP_OPCODE_MAP = 1,
  PCP_OPCODE_PEER = 2,
  PCP_R_BIT = 0x80,
};

// Option codes.
enum : uint8_t {
  PCP_OPT_THIRD_PARTY = 1,
  PCP_OPT_PREFER_FAILURE = 2,
  PCP_OPT_FILTER = 3,
  PCP_OPT_PREFIXLEN = 100,
  PCP_OPT_PROXY_ERROR_IGNORED = 101,
  PCP_OPT_USED_IFACENR = 102,
  PCP_OPT_DESCRIPTION = 128,
  PCP_OPT_PORT_SET = 130,
};

// Writes the MAP or PEER request of the item with the given lifetime into
// buffer (PCPC_REQUEST_BUFSIZE bytes) and returns its length; advances
// filter_version_sent when the whole filter set went out. -1 for an item of
// another opcode (nothing written). Options that would take the message
// beyond PCPC_MESSAGE_MAX are left out or cut (one errmsg line).
int pcpc_encode_request(pcpitem *item, uint32_t lifetime, uint8_t *buffer);

// Writes the 24-byte ANNOUNCE request of the context (version 2, opcode 0,
// lifetime 0, client address local_addr) into buffer of size bytes and
// returns its length, or -1 when size is below 24.
int pcpc_encode_announce(const pcpc_ctx *ctx, uint8_t *buffer, size_t size);

// The options of an answer that the client takes (first valid one of each
// code wins; a length running past the end ends the scan).
struct pcpc_answer_options {
  bool port_set;                // 130 with at least 5 bytes
  uint16_t portset_size;        // host order
  uint16_t portset_first;       // network order, as received
  uint8_t portset_parity;       // 0 or 1
  bool prefixlen;               // 100 with at least 1 byte
  uint8_t prefixlen_value;      // stored form
  bool proxy_error_ignored;     // 101, any length
  bool used_ifacenr;            // 102 with at least 2 bytes
  uint16_t used_ifacenr_value;  // as received
};
// Scans the options of msg from offset on.
void pcpc_scan_answer_options(const uint8_t *msg, size_t len, size_t offset, pcpc_answer_options *out);

// Applies a MAP or PEER answer to the item of the list that it matches (by
// nonce, protocol and internal port, for PEER also the remote endpoint).
// Answers that match nothing or are too short are dropped.
void pcpc_answer_map(pcpitem *items, const uint8_t *msg, size_t len);
// Fetches into the cache what matching a received MAP or PEER answer will
// read: first (near false) its nonce's index bucket, then the item the
// bucket's chain starts with; acts on nothing. Anything else is ignored.
void pcpc_answer_prefetch(const pcpc_ctx *ctx, const uint8_t *msg, size_t len, bool near);
void pcpc_answer_peer(pcpitem *items, const uint8_t *msg, size_t len);

// What the receive path does after the dispatch.
enum pcpc_dispatch_action : int {
  PCPC_DISPATCH_DONE = 0,            // handled or dropped
  PCPC_DISPATCH_ANSWER_REQUEST = 1,  // a request of the server: answer it
};

// Dispatches a message that arrived from the context's server on its client
// socket.
pcpc_dispatch_action pcpc_dispatch(pcpc_ctx *ctx, const uint8_t *msg, size_t len);
// Dispatches a message that arrived on the multicast socket: only ANNOUNCE
// answers of version 2 with result code 0 are taken.
void pcpc_dispatch_mcast(pcpc_ctx *ctx, const uint8_t *msg, size_t len);

// The client's answer to a request of the server: a copy of the len bytes
// of msg into out with the R bit set and result code 4 (UNSUPP_OPCODE).
// -1 when len is below 24, else len.
int pcpc_encode_unsupp_opcode(const uint8_t *msg, size_t len, uint8_t *out);
