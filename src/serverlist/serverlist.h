// The server list: reading the file into the thread's two context slots
// (with the relays and notify callbacks of the contexts), reloading it,
// and the writer of the file. This folder may call csock_pcp/, the
// transports' context creation and what lies below them.
#pragma once

#include <zvrt/zvrt.h>

#include "core/records.h"
#include "core/state.h"

// Kinds of server line.
enum libpcp_server_kind { LIBPCP_SERVER_SOCKET = 0, LIBPCP_SERVER_NETLINK = 1 };

// Results of a load.
enum : int {
  LIBPCP_LOAD_MALFORMED = -1,     // a malformed line (the load stops there)
  LIBPCP_LOAD_NO_RESOURCES = -2,  // memory or descriptors ran out
};

// Loads the server list of the calling thread: 0 at least one family has a
// context, 1 none has, LIBPCP_LOAD_MALFORMED, or LIBPCP_LOAD_NO_RESOURCES
// when the list could not be read or no family has a context because one
// could not be made for lack of resources. Any load that ran out of
// resources is tried again: by the next libpcp_load_pcpserver_if_changed,
// and by the reload runtime of the thread (2 s, doubling up to 60 s).
int libpcp_load_serverlist();

// Stops the reload runtime and releases its timer.
void libpcp_stop_reload(libpcp_state *st);

// Handler behind "pcpserver_changed": forgets the cached lines and loads.
void libpcp_reload_serverlist();

// Applies one line to the family's context slot: creates, keeps,
// re-points or replaces the context, or empties the slot when the context
// cannot follow the line. Notify callbacks hear of a family that gains
// (family, 0) or loses (family, 1) its context.
void libpcp_apply_server(pcpc_ctx **slot, libpcp_server_kind kind, const inaddr *address, uint32_t max_lifetime);

// Subscribes the thread's channel to "pcpserver_changed" unless it already
// is (serverlist_reload set); a failed subscription leaves serverlist_reload
// null. Nothing without a channel.
void libpcp_register_serverlist_notifier(libpcp_state *st);
// Unsubscribes it again (serverlist_reload becomes null).
void libpcp_unregister_serverlist_notifier(libpcp_state *st);

// Relays the contexts call with themselves: the caller's got-announce and
// epoch-changed callbacks get the context's family (2 or 10).
void libpcp_got_announce_relay(pcpc_ctx *ctx);
void libpcp_epoch_relay(pcpc_ctx *ctx);

// Calls every context notify callback, in list order, with (family, lost).
void libpcp_notify_ctx_cbs(int family, int lost);

// Where the server list lives.
inline constexpr const char *kServerListPath = "/var/tmp/pcpserver";
inline constexpr const char *kServerListTmpPath = "/var/tmp/pcpserver.new";
