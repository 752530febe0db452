// The item record: the process-wide cache it comes from, the allocation of
// MAP and PEER items and the release of a record with what it owns.
#include <arpa/inet.h>

#include <cstring>

#include "items/item.h"

namespace {

slab_cache *item_cache = nullptr;

// What differs between the two allocation functions.
struct alloc_request {
  const char *fn;    // "pcpc_map_alloc" or "pcpc_peer_alloc", for messages
  const char *kind;  // "map" or "peer", for the family-mismatch message
  uint8_t opcode;
  pcpc_ctx *ctx;
  uint8_t protocol;
  const inaddr *internal;
  uint16_t iport;
  const inaddr *external;
  uint16_t eport;
  bool peer;
  const inaddr *remote;  // PEER only
  uint16_t rport;        // PEER only
  uint32_t lifetime;
  uint32_t flags;
  pcpc_status_cb status_cb;
  pcpc_changed_cb changed_cb;
  pcpc_deleted_cb deleted_cb;
};

// The context given, else the one of the first address given.
pcpc_ctx *choose_context(const alloc_request &r) {
  if (r.ctx != nullptr) return r.ctx;
  const inaddr *decides = r.internal ? r.internal : r.external ? r.external : r.peer ? r.remote : nullptr;
  if (decides == nullptr) {
    errmsg("%s: need internal or external address", r.fn);
    return nullptr;
  }
  pcpc_ctx *ctx = libpcp_get_ctx_for_family(decides->family);
  if (ctx == nullptr) errmsg("%s: no context found", r.fn);
  return ctx;
}

bool convert(const alloc_request &r, const pcpc_ctx *ctx, const char *what, const inaddr *in, pcpaddr *out) {
  if (inaddr2pcpaddr(ctx->family, in, out) == 0) return true;
  errmsg("pcp: %s: %s: family mismatch %d != %d", r.kind, what, in->family, ctx->family);
  return false;
}

uint32_t clamp_lifetime(uint32_t lifetime) {
  return lifetime >= 1 && lifetime < INFINITE_LIFETIME ? lifetime : INFINITE_LIFETIME;
}

pcpitem *alloc_item(const alloc_request &r) {
  if (r.status_cb == nullptr || r.deleted_cb == nullptr) {
    bugmsg("%s: callback function missing", r.fn);
    return nullptr;
  }
  pcpc_ctx *ctx = choose_context(r);
  if (ctx == nullptr) return nullptr;
  slab_cache *cache = item_cache;
  auto *item = cache ? static_cast<pcpitem *>(slab_cache_alloc(cache, 0)) : nullptr;
  if (item == nullptr) {
    errmsg("%s: alloc() failed", r.fn);
    return nullptr;
  }
  // The cache gives it zero-filled.
  item->opcode = r.opcode;
  for (uint32_t &word : item->nonce) word = utillib_random();
  item->protocol = r.protocol;

  if (r.internal == nullptr || csock_inaddr_is_any(r.internal)) {
    item->iaddr = ctx->local_addr;
    item->iaddr_is_local = 1;
  } else {
    if (!convert(r, ctx, "internal_addr", r.internal, &item->iaddr)) goto fail;
    if (pcpaddr_equal(&item->iaddr, &ctx->local_addr)) item->iaddr_is_local = 1;
  }
  item->iport = htons(r.iport);

  if (r.external == nullptr || csock_inaddr_is_any(r.external))
    pcpaddr_set_unspecified(ctx->family, &item->eaddr);
  else if (!convert(r, ctx, "external_addr", r.external, &item->eaddr))
    goto fail;
  item->eport = item->wanted_eport = htons(r.eport);

  if (r.peer) {
    // A remote of none gives the unspecified address of the family.
    pcpaddr raddr;
    if (!convert(r, ctx, "remote_addr", r.remote, &raddr)) goto fail;
    pcpc_item_extra *x = pcpc_item_extra_make(item, r.fn);
    if (x == nullptr) goto fail;
    x->raddr = raddr;
    x->rport = htons(r.rport);
  }

  item->wanted_lifetime = item->lifetime = clamp_lifetime(r.lifetime);
  item->cfgflags = r.flags & (PCPC_CFG_PREFER_FAILURE | PCPC_CFG_ONLY_LOCAL | PCPC_CFG_IGNORE_PROXY_ERRORS);
  item->status_callback = r.status_cb;
  item->changed_callback = r.changed_cb;
  item->deleted_callback = r.deleted_cb;
  {
    // A wanted address other than the unspecified one is kept aside.
    pcpaddr unspecified;
    pcpaddr_set_unspecified(ctx->family, &unspecified);
    if (!pcpaddr_equal(&item->eaddr, &unspecified) && !pcpc_item_keep_wanted_eaddr(item, &item->eaddr, r.fn)) goto fail;
  }
  item->ctx = ctx;
  item->proxy = ctx->proxy != 0;
  pcpc_item_list_append(ctx->transport, item);
  return item;

fail:
  zv_free(item->extra);
  slab_cache_free(cache, item);
  return nullptr;
}

}  // namespace

pcpitem *pcpc_map_alloc(pcpc_ctx *ctx, uint8_t protocol, const inaddr *internal, uint16_t iport, const inaddr *external,
                        uint16_t eport, uint32_t lifetime, uint32_t flags, pcpc_status_cb status_cb,
                        pcpc_changed_cb changed_cb, pcpc_deleted_cb deleted_cb) {
  alloc_request r{"pcpc_map_alloc", "map",      PCPC_OPCODE_MAP, ctx,     protocol, internal, iport,
                  external,         eport,      false,           nullptr, 0,        lifetime, flags,
                  status_cb,        changed_cb, deleted_cb};
  return alloc_item(r);
}

pcpitem *pcpc_peer_alloc(pcpc_ctx *ctx, uint8_t protocol, const inaddr *internal, uint16_t iport,
                         const inaddr *external, uint16_t eport, const inaddr *remote, uint16_t rport,
                         uint32_t lifetime, uint32_t flags, pcpc_status_cb status_cb, pcpc_changed_cb changed_cb,
                         pcpc_deleted_cb deleted_cb) {
  alloc_request r{"pcpc_peer_alloc",
                  "peer",
                  PCPC_OPCODE_PEER,
                  ctx,
                  protocol,
                  internal,
                  iport,
                  external,
                  eport,
                  true,
                  remote,
                  rport,
                  lifetime,
                  flags,
                  status_cb,
                  changed_cb,
                  deleted_cb};
  return alloc_item(r);
}

void pcpc_item_cache_create() {
  item_cache = slab_cache_create("pcpitem", sizeof(pcpitem), 0, nullptr, nullptr);
}

void pcpc_item_cache_destroy() {
  slab_cache_destroy(item_cache);
  item_cache = nullptr;
}

const pcpc_item_extra pcpc_no_extra{};

static pcpc_item_extra *extra_of(pcpitem *item) {
  if (item->extra == nullptr) item->extra = static_cast<pcpc_item_extra *>(zv_calloc(1, sizeof(pcpc_item_extra)));
  return item->extra;
}

pcpc_item_extra *pcpc_item_extra_make(pcpitem *item, const char *fn) {
  pcpc_item_extra *x = extra_of(item);
  if (x == nullptr && fn != nullptr) errmsg("%s: %s: alloc() failed", fn, pcpc_item_name(item));
  return x;
}

bool pcpc_item_keep_wanted_eaddr(pcpitem *item, const pcpaddr *addr, const char *fn) {
  pcpc_item_extra *x = pcpc_item_extra_make(item, fn);
  if (x == nullptr) return false;
  x->wanted_eaddr = *addr;
  x->wanted_eaddr_set = 1;
  return true;
}

// Silent like the runtime's own allocation: the caller reports the failure.
ctransmit_runtime *pcpc_item_ec_runtime(pcpitem *item) {
  pcpc_item_extra *x = extra_of(item);
  if (x == nullptr) return nullptr;
  if (x->ec == nullptr) x->ec = static_cast<ctransmit_runtime *>(zv_calloc(1, sizeof(ctransmit_runtime)));
  return x->ec;
}

pcpc_transport *pcpc_item_free(pcpitem *item) {
  item->state = PCPC_STATE_FREEING;
  // Releasing a second time (after a disposal) is harmless.
  ctransmit_runtime_free(&item->rt);
  ctimer_free_internal(&item->timer, 2);
  pcpc_item_extra *x = item->extra;
  if (x != nullptr) {
    ctransmit_runtime_free(x->ec);
    zv_free(x->ec);
    x->ec = nullptr;
  }
  pcpc_transport *left = item->ctx != nullptr ? _pcpc_item_remove(item) : nullptr;
  if (x != nullptr) {
    for (pcpc_filter *f = x->filters, *next; f != nullptr; f = next) {
      next = f->next;
      zv_free(f);
    }
    zv_free(x->desc);
    zv_free(x);
    item->extra = nullptr;
  }
  slab_cache_free(item_cache, item);
  return left;
}

// Layout facts the wire format and the public header rely on.
static_assert(sizeof(pcpaddr) == 16, "pcpaddr is 16 bytes");
static_assert(sizeof(((pcpitem *)nullptr)->nonce) == 12, "the nonce is 96 bits");
