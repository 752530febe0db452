// The netlink transport: the thread's transport record, its registration
// with the kernel family "pcp", the netlink contexts, the MAP, PEER and
// ANNOUNCE commands and the kernel's answers. This folder may call wire/
// (the option and cursor helpers), ctx/ and what lies below them.
#pragma once

#include <linux/netlink.h>

#include "core/records.h"

// The netlink transport record of one thread.
struct pcpc_nl_thread {
  pcpc_transport *transport;
  uint32_t family_info[4];  // [0] family id, [2] family header length
};

// Creates / deletes the per-thread slot of pcpc_nl_thread (library load
// and unload).
int pcpc_nl_key_create();
void pcpc_nl_key_delete();

// The calling thread's record, zero-filled on first use.
pcpc_nl_thread *pcpc_nl_get_thread();

// Destructor of the slot: releases every item still in the transport's
// list without any callback or publication, then frees the transport.
void pcpc_nl_thread_free(void *record);

// Registers the thread with the family "pcp": genetlink_init, the family
// information, the answer handler and the group "pcpannounce". 0, or -1
// after logging the step that failed.
int libpcp_nl_register(pcpc_nl_thread *nl);

// Command 1 (ANNOUNCE) of the context: lifetime 0 and its local address.
// The result of the send, 0 on success.
int libpcp_nl_send_announce(pcpc_ctx *ctx);

// Handler of every message of the family "pcp": 0 handled or ignored, -1
// malformed.
int libpcp_nl_handle_pcp(const nlmsghdr *nlh);

// The operations of the netlink transport.
extern const pcpc_transport_ops pcpc_nl_ops;
