// The thread's netlink transport record, its registration with the kernel
// family "pcp" and the ANNOUNCE command.
#pragma once

#include <linux/netlink.h>

#include "core/records.h"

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
