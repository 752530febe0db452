/* zorivazed: a Port Control Protocol client library (RFC 6887 version 2,
 * RFC 7220 DESCRIPTION, RFC 7753 PORT_SET).
 *
 * Conventions:
 *  1. Records pcpitem, pcpc_ctx and pcpc_group are opaque: callers hold
 *     pointers and use the functions below. The status record
 *     pcpitemstatus is plain data that receivers read.
 *  2. int results: 0 success, negative failure (some functions tell several
 *     failures apart), 1 for a success that leaves nothing to work with yet.
 *     Pointer results: null on failure.
 *  3. Ports are passed and returned in host byte order; addresses as
 *     inaddr {family 2 or 10, address} (zvrt/addr.h).
 *  4. Everything of a thread is used only on that thread, from its event
 *     loop; callbacks run synchronously from inside the library.
 *  5. Items are never freed by the caller: pcpc_item_delete ends them and
 *     their deleted_callback runs once, right before the record goes away.
 *  6. Returned texts belong to the library; they stay valid until the next
 *     call that says it overwrites them.
 */
#ifndef ZORIVAZED_PCP_H
#define ZORIVAZED_PCP_H

#include <stddef.h>
#include <stdint.h>
#include <zvrt/addr.h>

#if defined(ZV_BUILDING)
#define ZV_API __attribute__((visibility("default")))
#else
#define ZV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An IPv6 address in network byte order; IPv4 as ::ffff:a.b.c.d. */
typedef struct pcpaddr {
  uint8_t b[16];
} pcpaddr;

typedef struct pcpitem pcpitem;
typedef struct pcpc_ctx pcpc_ctx;
typedef struct pcpc_group pcpc_group;

/* Outcome handed to the item callbacks. */
typedef enum pcpresult {
  PCPRESULT_OK = 0,
  PCPRESULT_NO_ANSWER = 1,
  PCPRESULT_LIFETIME_EXCEEDED = 2,
  PCPRESULT_RETRANSMIT_EXCEEDED = 3,
  PCPRESULT_ERROR = 4,
  PCPRESULT_RESOURCE_PROBLEM = 5,
  PCPRESULT_SHUTDOWN = 6
} pcpresult;

/* The kind of client that owns an item. */
typedef enum pcpitemtype {
  PCPITEMTYPE_PCP = 0,
  PCPITEMTYPE_UPNP = 1,
  PCPITEMTYPE_IGDPROBE = 2,
  PCPITEMTYPE_FORW = 3,
  PCPITEMTYPE_SELF = 4,
  PCPITEMTYPE_HTTPS = 5,
  PCPITEMTYPE_VOIP = 6,
  PCPITEMTYPE_TR069 = 7,
  PCPITEMTYPE_ARGO = 8,
  PCPITEMTYPE_VPN = 9,
  PCPITEMTYPE_PROXY = 10,
  PCPITEMTYPE_LOCAL = 11,
  PCPITEMTYPE_PROXY_LETSENCRYPT = 12,
  PCPITEMTYPE_LETSENCRYPT = 13
} pcpitemtype;

/* Item configuration flags (cfgflags). */
#define PCPC_CFG_PREFER_FAILURE 1u
#define PCPC_CFG_ONLY_LOCAL 2u
#define PCPC_CFG_IGNORE_PROXY_ERRORS 4u

/* Item opcodes: the PCP opcodes of the item's requests. */
#define PCPC_OPCODE_MAP 1
#define PCPC_OPCODE_PEER 2

/* A wanted lifetime without end (seconds). */
#define INFINITE_LIFETIME 184549375u

/* Item callbacks. */
typedef void (*pcpc_status_cb)(pcpitem *item, pcpresult result);
typedef void (*pcpc_changed_cb)(pcpitem *item);
typedef void (*pcpc_deleted_cb)(pcpitem *item, pcpresult result);
/* Walker: a non-zero result stops the walk and is returned. The walker may
 * delete the item it was given. */
typedef int (*pcpc_walker)(pcpitem *item, void *arg);

/* ---- Library frame: state, initialisation, shutdown ---- */
/* Callback of one address family (2 IPv4, 10 IPv6). */
typedef void (*libpcp_family_cb)(int family);
/* Callback run after each load of the server list. */
typedef void (*libpcp_pcpserver_changed_cb)(void);
/* Context notify callback: (family, 0) a context appeared for the family,
 * (family, 1) the family lost its context. */
typedef void (*libpcp_ctx_notify_cb)(int family, int lost);

/* Sets the thread's library up and loads the server list; max_lifetime is
 * the largest lifetime asked for (0: 600 s). 0 at least one context, 1 no
 * server found, -1 malformed server list, -2 no memory or descriptors to
 * read the list or make its contexts (the library loads it again later on
 * its own); 0 when already initialised. */
ZV_API int libpcp_init(unsigned max_lifetime);
/* 1 between libpcp_init and libpcp_exit, else 0. */
ZV_API int libpcp_init_called(void);
/* Switches this thread's contexts (present and later ones) to proxy mode,
 * for good. */
ZV_API void libpcp_set_proxy_mode(void);
/* Stores the callback for received ANNOUNCE messages (null removes it). */
ZV_API void libpcp_set_got_announce_cb(libpcp_family_cb cb);
/* Stores the callback for server epoch changes (null removes it). */
ZV_API void libpcp_set_epoch_changed_cb(libpcp_family_cb cb);
/* Stores the callback run after each load of the server list. */
ZV_API void libpcp_set_pcpserver_changed_cb(libpcp_pcpserver_changed_cb cb);
/* Walks the items of the IPv4, then the IPv6 context; the first non-zero
 * walker result, else 0. */
ZV_API int libpcp_walk_items(pcpc_walker fn, void *arg);
/* The same for the items of one group (null: the items without group). */
ZV_API int libpcp_walk_items_of_group(pcpc_group *group, pcpc_walker fn, void *arg);
/* The thread's context of family 2 or 10; null for none or another family. */
ZV_API pcpc_ctx *libpcp_get_ctx_for_family(int family);
/* Writes the context's own address of the family; 0, or -1 (out untouched)
 * when the family has no context. */
ZV_API int libpcp_get_local_address(int family, inaddr *out);
/* Adds a context notify callback (the same one may be added twice); 0, or
 * -1 for a null callback or no memory. */
ZV_API int libpcp_register_ctx_notifycb(libpcp_ctx_notify_cb cb);
/* Removes one registration of the callback; 0, or -1 when none holds it. */
ZV_API int libpcp_unregister_ctx_notifycb(libpcp_ctx_notify_cb cb);
/* First step of shutdown: stops following the server list and deletes
 * every item; then run the loop until libpcp_all_items_gone(). */
ZV_API void libpcp_prepare_exit(void);
/* 1 when no item is left, or 5 s after libpcp_prepare_exit; else 0. */
ZV_API int libpcp_all_items_gone(void);
/* Second step: destroys the contexts, closes the bus channel, frees the
 * groups and unregisters the command. */
ZV_API void libpcp_exit(void);
/* Closes the thread's bus channel and its subscriptions. */
ZV_API void libpcp_exit_zelipc(void);

/* ---- Library frame: server list ---- */

/* Starts writing the server list "/var/tmp/pcpserver" (through a temporary
 * file); 0, or -1 when the temporary file can't be created. */
ZV_API int libpcp_config_begin(void);
/* Adds a netlink line for the local address; 0, or -1 without begin. */
ZV_API int libpcp_config_add_netlink(const inaddr *address);
/* Adds a socket-server line for the server address; 0, or -1 without begin. */
ZV_API int libpcp_config_add_pcpserver(const inaddr *address);
/* Moves the new list into place and announces "pcpserver_changed"; 0 once
 * the file is in place (also when the announcement fails), else -1. */
ZV_API int libpcp_config_commit(void);
/* For callers that poll: reloads the list when the file changed (or the
 * last load ran out of resources); 0 when unchanged, else like
 * libpcp_init's load (0, 1 no server, -1 malformed, -2 no resources). */
ZV_API int libpcp_load_pcpserver_if_changed(void);

/* ---- Library frame: item status events ---- */

/* The status record of one item, as other processes see it (below). */
typedef struct pcpitemstatus pcpitemstatus;

/* Receives each status record published on the bus by any process. The
 * record belongs to the library and is freed when the callback returns;
 * keep a copy with pcpitemstatus_clone. */
typedef void (*libpcp_itemstatus_cb)(const pcpitemstatus *status);

/* Adds a callback (the same one may be added more than once). The first
 * one of the thread subscribes to the records; every registration asks all
 * library users on the bus to publish the status of all their items again.
 * 0; 0 for a null callback (nothing added); -1 when no node can be
 * allocated; the bus's negative result when subscribing fails. */
ZV_API int libpcp_register_itemstatus_event(libpcp_itemstatus_cb cb);
/* Asks all library users again, when a callback is registered. */
ZV_API void libpcp_trigger_itemstatus_event(void);
/* Removes one registration of the callback; the last one ends the
 * subscription (then the bus's result). 0 otherwise. */
ZV_API int libpcp_unregister_itemstatus_event(libpcp_itemstatus_cb cb);

/* ---- Library frame: diagnostics ---- */
/* Writes the thread's groups and contexts to the file at path; the result
 * of closing the file, or of the error report when it can't be opened. */
ZV_API int libpcp_dump(const char *path);

/* ---- Items: allocation, addresses, names ---- */
/* A new MAP item in state allocated, or null (logged). ctx null: the
 * context of the family of internal, else of external. internal null or
 * unspecified: the context's own address. lifetime outside 1..184549374:
 * INFINITE_LIFETIME. flags: PCPC_CFG_*. status_cb and deleted_cb are
 * required, changed_cb may be null. The library owns the item. */
ZV_API pcpitem *pcpc_map_alloc(pcpc_ctx *ctx, uint8_t protocol, const inaddr *internal, uint16_t iport,
                               const inaddr *external, uint16_t eport, uint32_t lifetime, uint32_t flags,
                               pcpc_status_cb status_cb, pcpc_changed_cb changed_cb, pcpc_deleted_cb deleted_cb);
/* A new PEER item, as pcpc_map_alloc with the remote endpoint (null: the
 * unspecified address); ctx null may also be chosen by remote's family. */
ZV_API pcpitem *pcpc_peer_alloc(pcpc_ctx *ctx, uint8_t protocol, const inaddr *internal, uint16_t iport,
                                const inaddr *external, uint16_t eport, const inaddr *remote, uint16_t rport,
                                uint32_t lifetime, uint32_t flags, pcpc_status_cb status_cb, pcpc_changed_cb changed_cb,
                                pcpc_deleted_cb deleted_cb);
/* Converts in (null: the unspecified address of family) to a pcpaddr;
 * 0, or -1 (out all zero) when in is of another family. */
ZV_API int inaddr2pcpaddr(int family, const inaddr *in, pcpaddr *out);
/* Converts a pcpaddr: IPv4-mapped gives family 2, anything else 10. */
ZV_API void pcpaddr2inaddr(const pcpaddr *in, inaddr *out);
/* "[address]" in a shared ring of seven buffers: valid for the next six
 * uses of the ring. */
ZV_API const char *pcpaddr2str(const pcpaddr *addr);
/* Name of an item type ("PCP" ... "LETSENCRYPT"; "UNKNOWN" otherwise). */
ZV_API const char *pcpitemtype2str(int type);
/* Priority by which callers order item types (0 for unknown types). */
ZV_API int pcpitemtype2prio(int type);
/* Text of an outcome ("ok" ...; "unknown error" otherwise). */
ZV_API const char *pcpresult2str(int result);

/* ---- Items: walks, finds, groups, change sets ---- */
/* Calls fn for every item of the context, in list order; fn may delete the
 * item it was given. The first non-zero result, else 0. */
ZV_API int pcpc_walk_items(pcpc_ctx *ctx, pcpc_walker fn, void *arg);
/* The same for the items of one group (null: the items without group). */
ZV_API int pcpc_walk_items_of_group(pcpc_ctx *ctx, pcpc_group *group, pcpc_walker fn, void *arg);
/* The oldest MAP item without prefix of protocol, internal address, port
 * and port count (1 counts as 0), in group when group is non-null; ctx
 * null: the context of internal's family. Null when none. */
ZV_API pcpitem *pcpc_map_find_in_group(pcpc_ctx *ctx, pcpc_group *group, unsigned protocol, const inaddr *internal,
                                       uint16_t iport, uint16_t portcount);
/* pcpc_map_find_in_group over every group. */
ZV_API pcpitem *pcpc_map_find(pcpc_ctx *ctx, unsigned protocol, const inaddr *internal, uint16_t iport,
                              uint16_t portcount);
/* The oldest MAP item of an internal prefix; prefixlen in stored form (an
 * IPv4 prefix of n bits as 96 + n). Null when none. */
ZV_API pcpitem *pcpc_map_find_prefix_in_group(pcpc_ctx *ctx, pcpc_group *group, const inaddr *internal, int prefixlen);
/* pcpc_map_find_prefix_in_group over every group. */
ZV_API pcpitem *pcpc_map_find_prefix(pcpc_ctx *ctx, const inaddr *internal, int prefixlen);
/* The oldest PEER item of both endpoints (protocol not compared). */
ZV_API pcpitem *pcpc_peer_find(pcpc_ctx *ctx, const inaddr *internal, uint16_t iport, const inaddr *remote,
                               uint16_t rport);
/* The thread's group of that name (first 123 characters), created on
 * first use; null when it can't be allocated. Groups live until
 * libpcp_exit. */
ZV_API pcpc_group *pcpc_get_group(const char *name);
/* The group's name. */
ZV_API const char *pcpc_grpname(const pcpc_group *group);
/* Puts the item into group (null: no group). */
ZV_API void pcpc_item_set_group(pcpitem *item, pcpc_group *group);
/* Starts a change set: unmarks every item of group; 0. */
ZV_API int pcpc_begin_change(pcpc_group *group);
/* Marks the item as wanted in the change set. */
ZV_API void pcpc_item_mark(pcpitem *item);
/* Marks it as wanted once the deleted items of its group are gone. */
ZV_API void pcpc_item_mark_wait_delete(pcpitem *item);
/* Ends the change set: deletes unmarked items, activates marked ones. */
ZV_API void pcpc_commit_change(pcpc_group *group);

/* ---- Items: filters, port ranges, prefixes ---- */
/* Filter walker: (remote port, remote address, stored prefix length, arg);
 * a non-zero result stops the walk. */
typedef int (*pcpc_filter_walker)(uint16_t port, const inaddr *addr, int prefixlen, void *arg);

/* Adds a remote-peer filter to a MAP item; 0 (also when already present),
 * -1 no memory, -2 bad prefix length, -3 unsupported family, -4 no MAP. */
ZV_API int pcpc_map_add_filter(pcpitem *item, uint16_t port, const inaddr *remote, int prefixlen);
/* Calls fn for each filter in order; the first non-zero result, else 0. */
ZV_API int pcpc_map_walk_filter(pcpitem *item, pcpc_filter_walker fn, void *arg);
/* Removes every filter of the item. */
ZV_API void pcpc_map_delete_all_filter(pcpitem *item);
/* The wanted version of the filter list (0: never changed). */
ZV_API uint32_t pcpc_item_get_filter_version(const pcpitem *item);
/* Sets the wanted version of the filter list. */
ZV_API void pcpc_item_set_filter_version(pcpitem *item, uint32_t version);
/* Asks for count consecutive ports (1: one port) with the parity wish; 0,
 * -1 no memory, -3 protocol without ports, -4 no MAP or internal range
 * beyond 65535, -5 external range beyond 65535. */
ZV_API int pcpc_map_set_portrange(pcpitem *item, uint16_t count, int parity);
/* The wanted port count (0: no range). */
ZV_API uint16_t pcpc_map_get_portrange(const pcpitem *item);
/* Writes the granted port set (each output may be null); 0 for a MAP
 * item, -1 for a PEER item. */
ZV_API int pcpc_item_get_portset(const pcpitem *item, uint16_t *size, uint16_t *first, int *parity);
/* Makes a MAP item of protocol 0 and ports 0 map an internal prefix; 0, -1
 * bad length (IPv4 1..31, IPv6 1..64), -2 not such an item. */
ZV_API int pcpc_map_set_internal_prefixlen(pcpitem *item, int prefixlen);
/* The internal prefix length (IPv4 in IPv4 bits); 0 for none. */
ZV_API int pcpc_map_get_internal_prefixlen(const pcpitem *item);
/* The prefix length of the granted external address; 0 for none. */
ZV_API int pcpc_map_get_internal_reply_prefixlen(const pcpitem *item);
/* A MAP item of an internal prefix (all protocols and ports), or null; a
 * refused length leaves no item behind and calls no callback. */
ZV_API pcpitem *pcpc_map_alloc_prefix(pcpc_ctx *ctx, const inaddr *internal, int prefixlen, uint32_t lifetime,
                                      uint32_t flags, pcpc_status_cb status_cb, pcpc_changed_cb changed_cb,
                                      pcpc_deleted_cb deleted_cb);

/* ---- Items: lifecycle, timers, removal ---- */

/* Starts the item or re-sends where needed; send result, 0 nothing sent, -1 ending. */
ZV_API int pcpc_item_activate(pcpitem *item);
/* Sends the request now; non-zero new_lifetime replaces the wanted one; -1 refused (< 4 s). */
ZV_API int pcpc_item_renew(pcpitem *item, uint32_t new_lifetime);
/* The network towards the server failed: the outstanding request counts as unanswered. */
ZV_API void pcpc_item_network_error(pcpitem *item);
/* 1 while a request of the item waits for its answer (activating, renewing, errorcheck). */
ZV_API int pcpc_reply_pending(const pcpitem *item);
/* 1 while the item holds its mapping (active or renewing). */
ZV_API int pcpc_item_is_active(const pcpitem *item);
/* Active or renewing: *secs_out = seconds until the item timer fires, returns 0; else -1. */
ZV_API int pcpc_item_get_time_left(const pcpitem *item, uint32_t *secs_out);
/* 1 when a renewal makes sense: a reply is pending or the last success is 10 s old. */
ZV_API int pcpc_renew_ok(const pcpitem *item);
/* Ends the item (removing its mapping first); its deleted_callback runs once. */
ZV_API int pcpc_item_delete(pcpitem *item);

/* ---- Items: accessors ---- */
/* 1 for a MAP item, else 0. */
ZV_API int pcpc_item_is_map(const pcpitem *item);
/* 1 for a PEER item, else 0. */
ZV_API int pcpc_item_is_peer(const pcpitem *item);
/* The IP protocol (0: all). */
ZV_API int pcpc_item_get_protocol(const pcpitem *item);
/* The wanted lifetime in seconds (INFINITE_LIFETIME: no end). */
ZV_API uint32_t pcpc_item_get_wanted_lifetime(const pcpitem *item);
/* The PCPC_CFG_* flags. */
ZV_API uint32_t pcpc_item_get_flags(const pcpitem *item);
/* 1 when the last answer said an error was ignored on its way. */
ZV_API int pcpc_item_proxy_error_ignored(const pcpitem *item);
/* Sets the kind of client owning the item (not checked). */
ZV_API void pcpc_item_set_itemtype(pcpitem *item, pcpitemtype type);
/* The kind of client owning the item. */
ZV_API pcpitemtype pcpc_item_get_itemtype(const pcpitem *item);
/* Stores the caller's pointer. */
ZV_API void pcpc_item_set_userdata(pcpitem *item, void *data);
/* The caller's pointer. */
ZV_API void *pcpc_item_get_userdata(const pcpitem *item);
/* Stores the caller's identifier (reported in status records). */
ZV_API void pcpc_item_set_uniqid(pcpitem *item, uint32_t uniqid);
/* The caller's identifier. */
ZV_API uint32_t pcpc_item_get_uniqid(const pcpitem *item);
/* Restores the nonce of an earlier mapping (three words in memory order). */
ZV_API void pcpc_item_set_nonce(pcpitem *item, uint32_t n0, uint32_t n1, uint32_t n2);
/* Copies the description (at most len bytes of text, 0: all of it; null or
 * "" removes it); 0, or -1 for no memory or more than 65535 bytes. */
ZV_API int pcpc_item_set_desc(pcpitem *item, const char *text, size_t len);
/* The description, or "<no desc>"; owned by the item. */
ZV_API const char *pcpc_item_get_desc(const pcpitem *item);
/* Sets the client address reported instead of the internal one; 0, or -1
 * when of another family than the item or for no memory. */
ZV_API int pcpc_item_set_caddr(pcpitem *item, const inaddr *addr);
/* Writes the client address (whether set or not); out may be null. */
ZV_API void pcpc_item_get_caddr(const pcpitem *item, inaddr *out);
/* Sets the wanted external port and, when addr is non-null, address; 0, or
 * -1 for no memory (nothing changed). */
ZV_API int pcpc_item_set_wanted_external(pcpitem *item, const inaddr *addr, uint16_t port);
/* Writes the wanted external address and port (outputs may be null). */
ZV_API void pcpc_item_get_wanted_external(const pcpitem *item, inaddr *addr, uint16_t *port);
/* Writes the internal address and port (outputs may be null). */
ZV_API void pcpc_item_get_internal(const pcpitem *item, inaddr *addr, uint16_t *port);
/* Writes the external address and port; 0 when active or renewing, else
 * -1 (the outputs are written in any case). */
ZV_API int pcpc_item_get_external(const pcpitem *item, inaddr *addr, uint16_t *port);
/* Writes PCP result code, granted lifetime, external address and port
 * (each may be null); 0 when active or renewing, else -1. */
ZV_API int pcpc_item_get_info(const pcpitem *item, uint8_t *result_code, uint32_t *lifetime, inaddr *addr,
                              uint16_t *port);
/* Writes the remote endpoint of a PEER item; 0, or -1 for a MAP item
 * (nothing written). */
ZV_API int pcpc_item_get_remote(const pcpitem *item, inaddr *addr, uint16_t *port);
/* Sets the interface number (netlink contexts only); 0 or -1 (also for no
 * memory). */
ZV_API int pcpc_item_set_ifacenr(pcpitem *item, int nr);
/* Clears the interface number (netlink contexts only); 0 or -1. */
ZV_API int pcpc_item_clr_ifacenr(pcpitem *item);
/* The interface number, or -1 when none is set. */
ZV_API int pcpc_item_get_ifacenr(const pcpitem *item);
/* Bit 0 of on: use the interface's address (netlink contexts only); 0 or -1. */
ZV_API int pcpc_item_use_ifaceaddr(pcpitem *item, int on);
/* 1 when the interface's address is used, else 0. */
ZV_API int pcpc_item_ifaceaddr_used(const pcpitem *item);

/* ---- Server contexts ---- */
/* Callback of a context (its result is ignored). */
typedef void (*pcpc_ctx_cb)(pcpc_ctx *ctx);

/* A socket context talking UDP to the PCP server (port 5351) of the
 * server's family; max_lifetime 0: 600 s. Null on failure (logged). */
ZV_API pcpc_ctx *pcpc_create_sk(const inaddr *server, uint32_t max_lifetime);
/* Points a socket context at a new server; 0 done or unchanged, 1 not a
 * socket context of that family (replace it), -1 new sockets failed. */
ZV_API int pcpc_update_sk(pcpc_ctx *ctx, const inaddr *server);
/* A netlink context (the router's own NAT) with the local address of its
 * family; max_lifetime 0: 600 s. Null on failure (logged). */
ZV_API pcpc_ctx *pcpc_create_nl(const inaddr *local, uint32_t max_lifetime);
/* Gives a netlink context a new local address; 0 done or unchanged, 1 not
 * a netlink context of that family. */
ZV_API int pcpc_update_nl(pcpc_ctx *ctx, const inaddr *local);
/* Ends every item of the context (PCPRESULT_SHUTDOWN) and frees it. */
ZV_API void pcpc_destroy(pcpc_ctx *ctx);
/* Switches the context and its items to proxy mode, for good; 0. */
ZV_API int pcpc_set_proxy_mode(pcpc_ctx *ctx);
/* Stores the callback for an ANNOUNCE with unchanged epoch (null: none). */
ZV_API void pcpc_set_got_announce_cb(pcpc_ctx *ctx, pcpc_ctx_cb cb);
/* Stores the callback for a server that lost its state (null: none). */
ZV_API void pcpc_set_epoch_changed_cb(pcpc_ctx *ctx, pcpc_ctx_cb cb);

/* ---- Listening-socket mappings ---- */
/* A socket of the runtime's socket layer (zvrt/csock.h). */
struct csock;

/* Callbacks of an attachment: the socket and the item of one family. */
typedef void (*pcpcsock_status_cb)(struct csock *sk, pcpitem *item, pcpresult result);
typedef void (*pcpcsock_changed_cb)(struct csock *sk, pcpitem *item);

/* Attaches the listening socket: the library keeps one MAP item per address
 * family the socket takes (the socket's address family; an IPv6 socket on
 * the any address with IPV6_V6ONLY 0 takes IPv4 too), for the family
 * context's own address and the socket's port (0 for a raw socket), with
 * the description, flags (PCPC_CFG_*) and wanted external port (0: any).
 * Items follow the server list: a family that gains its context gets its
 * item, one that loses it loses the item; every item of a family carries
 * the same nonce. Both callbacks are required and get the socket. 0
 * attached with an item (or already attached: nothing changes); 1 attached,
 * no family has a context yet; -1 library not initialised, callback
 * missing, no IPv4/IPv6 address, loopback address; -2 protocol or type
 * unreadable; -3 no memory or the socket refused the attachment. Close the
 * socket with csock_close (or call pcpcsock_close first): csock_fastclose
 * runs no close callback, so the attachment would not learn of it. */
ZV_API int pcpcsock_open_incoming(struct csock *sk, const char *desc, uint32_t cfgflags, uint16_t extport,
                                  pcpcsock_status_cb status_cb, pcpcsock_changed_cb changed_cb);
/* The mappings are wanted: items are activated now and whenever created
 * later. 0, or -1 when not attached. */
ZV_API int pcpcsock_activate(struct csock *sk);
/* The mappings are no longer wanted (when activated): both items are
 * deleted. 0, or -1 when not attached. */
ZV_API int pcpcsock_deactivate(struct csock *sk);
/* The same for one family's item; the attachment stays activated while the
 * other family has an item. 0, or -1. */
ZV_API int pcpcsock_deactivate_v4(struct csock *sk);
ZV_API int pcpcsock_deactivate_v6(struct csock *sk);
/* Ends the attachment: items deleted (their mappings removed), the socket
 * let go; the record goes once the items are gone. 0, or -1 when not
 * attached. */
ZV_API int pcpcsock_close(struct csock *sk);
/* Deactivates the IPv4 item while an IPv6 item exists, else
 * pcpcsock_close; pcpcsock_close_v6 mirrors it. 0, or -1. */
ZV_API int pcpcsock_close_v4(struct csock *sk);
ZV_API int pcpcsock_close_v6(struct csock *sk);
/* Interface number of the IPv4 / IPv6 item (netlink contexts use it), kept
 * for items created later; nr >= 0. 0, or -1 not attached or nr < 0. */
ZV_API int pcpcsock_set_ifacenr_for_ip4(struct csock *sk, int nr);
ZV_API int pcpcsock_set_ifacenr_for_ip6(struct csock *sk, int nr);
ZV_API int pcpcsock_set_ifacenr(struct csock *sk, int nr);
/* Clears it; 0, or -1 when not attached. */
ZV_API int pcpcsock_clr_ifacenr_for_ip4(struct csock *sk);
ZV_API int pcpcsock_clr_ifacenr_for_ip6(struct csock *sk);
ZV_API int pcpcsock_clr_ifacenr(struct csock *sk);
/* The number set for the family, or -1 (none set, or not attached). */
ZV_API int pcpcsock_get_ifacenr_for_ip4(struct csock *sk);
ZV_API int pcpcsock_get_ifacenr_for_ip6(struct csock *sk);
/* Whether the family's item uses the interface's address (on 0 or 1),
 * kept for items created later; 0, or -1 when not attached. */
ZV_API int pcpcsock_use_ifaceaddr_for_ip4(struct csock *sk, uint8_t on);
ZV_API int pcpcsock_use_ifaceaddr_for_ip6(struct csock *sk, uint8_t on);
ZV_API int pcpcsock_use_ifaceaddr(struct csock *sk, uint8_t on);
/* 1 when the family's item uses the interface's address, else 0. */
ZV_API int pcpcsock_ifaceaddr_used_for_ip4(struct csock *sk);
ZV_API int pcpcsock_ifaceaddr_used_for_ip6(struct csock *sk);
/* Group of the items (null: none); nothing when not attached. */
ZV_API void pcpcsock_set_group(struct csock *sk, pcpc_group *group);
/* The group, or null. */
ZV_API pcpc_group *pcpcsock_get_group(struct csock *sk);
/* Item type of the items; nothing when not attached. */
ZV_API void pcpcsock_set_itemtype(struct csock *sk, pcpitemtype type);
/* The item type (0 until set or when not attached). */
ZV_API pcpitemtype pcpcsock_get_itemtype(struct csock *sk);
/* The caller's value, also set as each item's user data; 0, or -1 when
 * not attached. */
ZV_API int pcpcsock_item_set_userdata(struct csock *sk, void *data);
/* The value, or null. */
ZV_API void *pcpcsock_item_get_userdata(struct csock *sk);
/* The IPv4 / IPv6 item, or null. */
ZV_API pcpitem *pcpcsock_get_v4_item(struct csock *sk);
ZV_API pcpitem *pcpcsock_get_v6_item(struct csock *sk);
/* 1 when the socket is attached, else 0. */
ZV_API int pcpcsock_exists(struct csock *sk);
/* 1 when attached and activated, else 0. */
ZV_API int pcpcsock_is_activated(struct csock *sk);

/* ---- Item status record ---- */

/* The one field list of the item status record.
 *
 * PCPITEMSTATUS_FIELDS(X) expands X(name, C type, kind) once per field, in
 * record order. The record pcpitemstatus below is declared from it, and the
 * library builds its serialiser description of the record from the same
 * list, so the two cannot drift apart. `kind` names the serialiser's type
 * code (CONFIG_T_<kind> in zvrt/config.h); the library checks at build time
 * that each C type matches its kind.
 *
 * PCPITEMSTATE_VALUES(X) expands X(name, value) once per value of the
 * enumeration pcpitemstate; the names are also the texts that travel on
 * the bus. */
#define PCPITEMSTATUS_FIELDS(X)          \
  X(uniqid, uint32_t, UINT32)            \
  X(is_map, uint32_t, BOOL)              \
  X(itemtype, int32_t, INT)              \
  X(protocol, uint8_t, UINT8)            \
  X(iprefixlen, uint8_t, UINT8)          \
  X(iaddr, inaddr, INADDR)               \
  X(iport, uint16_t, UINT16)             \
  X(iport_end, uint16_t, UINT16)         \
  X(ifacenr, int32_t, INT)               \
  X(use_ifaceaddr, uint32_t, BOOL)       \
  X(raddr, inaddr, INADDR)               \
  X(rport, uint16_t, UINT16)             \
  X(caddr, inaddr, INADDR)               \
  X(desc, char *, TEXT)                  \
  X(lifetime, uint32_t, SECS)            \
  X(state, pcpitemstate, ENUM)           \
  X(result, int32_t, INT)                \
  X(result_code, uint8_t, UINT8)         \
  X(eprefixlen, uint8_t, UINT8)          \
  X(eaddr, inaddr, INADDR)               \
  X(eport, uint16_t, UINT16)             \
  X(eport_end, uint16_t, UINT16)         \
  X(proxy_error_ignored, uint32_t, BOOL) \
  X(flags, uint32_t, FLAGS)

#define PCPITEMSTATE_VALUES(X)  \
  X(pcpitemstate_not_active, 0) \
  X(pcpitemstate_activating, 1) \
  X(pcpitemstate_active, 2)     \
  X(pcpitemstate_error, 3)

struct zelipc; /* the thread's IPC channel, zvrt/ipc.h */

/* State of the item a status record reports. */
#define PCPITEMSTATE_ENUMERATOR(name, value) name = value,
typedef enum pcpitemstate { PCPITEMSTATE_VALUES(PCPITEMSTATE_ENUMERATOR) } pcpitemstate;
#undef PCPITEMSTATE_ENUMERATOR

/* The status of one item: what it maps, its state, what the server
 * granted. Ports in host order; addresses as inaddr. Fields (in this order,
 * see PCPITEMSTATUS_FIELDS): uniqid, is_map, itemtype (pcpitemtype),
 * protocol, iprefixlen (IPv4 counted in IPv4 bits), iaddr, iport,
 * iport_end, ifacenr (-1 none), use_ifaceaddr, raddr, rport (PEER only),
 * caddr (client address, else iaddr), desc (owned by the record, never
 * null in a record made by the library; a block of the runtime's allocator,
 * zvrt/mem.h, so a replacement comes from zv_strdup), lifetime (INFINITE_LIFETIME: no end), state,
 * result (pcpresult) and result_code (error records), eprefixlen, eaddr,
 * eport, eport_end (active records), proxy_error_ignored, flags
 * (PCPC_CFG_*). */
#define PCPITEMSTATUS_MEMBER(name, ctype, kind) ctype name;
struct pcpitemstatus {
  PCPITEMSTATUS_FIELDS(PCPITEMSTATUS_MEMBER)
};
#undef PCPITEMSTATUS_MEMBER

/* Handlers of received records. The record is freed when they return. */
typedef void (*pcpitemstatus_handler)(const pcpitemstatus *status);
typedef void (*pcpitemstatus_cbdata_handler)(const pcpitemstatus *status, void *data);
/* {handler, data} of pcpitemstatus_event_register_with_cbdata, owned by
 * the caller through its slot. */
typedef struct pcpitemstatus_cbpair pcpitemstatus_cbpair;

/* An empty record (zero numbers, empty desc); null on failure. */
ZV_API pcpitemstatus *LIBPCPITEMSTATUS_pcpitemstatus_alloc(void);
/* Frees *slot with its text and empties the slot; 0, or negative. */
ZV_API int LIBPCPITEMSTATUS_pcpitemstatus_free(pcpitemstatus **slot);
/* Frees the record; 0, or negative. */
ZV_API int pcpitemstatus_free(pcpitemstatus *status);
/* A new record of default values, owned by the caller; null on failure. */
ZV_API pcpitemstatus *pcpitemstatus_getcfg(void);
/* A deep copy; a record of default values when copying fails (null only
 * when that fails too). */
ZV_API pcpitemstatus *pcpitemstatus_clone(const pcpitemstatus *status);
/* Encodes the record (at most 16384 bytes) and broadcasts it as the event;
 * -1 without sending when it cannot be encoded, else the bus's result. */
ZV_API int pcpitemstatus_event_send(struct zelipc *ipc, const char *event, const pcpitemstatus *status);
/* Subscribes to the event; each payload reaches the handler decoded (one
 * that cannot be decoded as a record of default values). A null handler
 * only decodes. The bus's result. */
ZV_API int pcpitemstatus_event_register(struct zelipc *ipc, const char *event, pcpitemstatus_handler handler);
/* The same with data for the handler, kept by the bus. */
ZV_API int pcpitemstatus_event_register_cbdata(struct zelipc *ipc, const char *event,
                                               pcpitemstatus_cbdata_handler handler, void *data);
/* The same with the {handler, data} pair allocated here and stored in
 * *slot (release it with pcpitemstatus_unregister_with_cbdata). -1 without
 * a slot or when the pair cannot be allocated; else the bus's result (when
 * negative the pair is freed and *slot untouched). */
ZV_API int pcpitemstatus_event_register_with_cbdata(struct zelipc *ipc, const char *event,
                                                    pcpitemstatus_cbdata_handler handler, pcpitemstatus_cbpair **slot,
                                                    void *data);
/* Ends the subscription to the event; the bus's result. */
ZV_API int pcpitemstatus_event_unregister(struct zelipc *ipc, const char *event);
/* Frees the pair in *slot (when a slot is given) and empties it, then ends
 * the subscription; the bus's result. */
ZV_API int pcpitemstatus_unregister_with_cbdata(struct zelipc *ipc, const char *event, pcpitemstatus_cbpair **slot);

/* ---- Reports ---- */
/* The output function of the reports: printf-style, (argument, format,
 * values); the argument is passed through unchanged. */
typedef int (*pcpc_printf_fn)(void *arg, const char *fmt, ...);
/* Writes the multi-line report of one item; 0. */
ZV_API int pcpc_item_show(const pcpitem *item, pcpc_printf_fn out, void *arg);
/* Writes the report of a context: its header line, then every item. */
ZV_API void pcpc_dump(pcpc_ctx *ctx, pcpc_printf_fn out, void *arg);
/* Adds the item's one-line summary of event to the process's trace ring
 * "pcp"; result 0 (PCPRESULT_OK) for a success. */
ZV_API void libpcp_complete_infomsg(const char *event, const pcpitem *item, pcpresult result);
/* Text of a PCP result code (taken as 8 bits); codes without a name give
 * "result_code N" in the shared ring of pcpaddr2str. */
ZV_API const char *pcpresult_code2str(unsigned code);
/* Does nothing; kept for callers that trace packets. */
ZV_API void show_pcp_packet(const void *packet, size_t len);

#ifdef __cplusplus
}
#endif

#endif
