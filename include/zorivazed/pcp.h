/* zorivazed: a Port Control Protocol client library (RFC 6887 version 2,
 * RFC 7220 DESCRIPTION, RFC 7753 PORT_SET).
 *
 * Conventions:
 *  1. Records (pcpitem, pcpc_ctx, pcpc_group, pcpitemstatus) are opaque:
 *     callers hold pointers and use the functions below.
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

/* ---- Library frame: server list ---- */

/* ---- Library frame: item status events ---- */

/* ---- Library frame: diagnostics ---- */

/* ---- Items: allocation, addresses, names ---- */

/* ---- Items: walks, finds, groups, change sets ---- */

/* ---- Items: filters, port ranges, prefixes ---- */

/* ---- Items: lifecycle, timers, removal ---- */

/* ---- Items: accessors ---- */

/* ---- Server contexts ---- */

/* ---- Item status record ---- */

/* ---- Reports ---- */

#ifdef __cplusplus
}
#endif

#endif
