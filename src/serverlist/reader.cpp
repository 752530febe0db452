// Reading the server list file: each line names the server of one family,
// "netlink ADDRESS" for the router's own NAT or "ADDRESS" for a PCP server
// reached over UDP. The first line of a family that yields a context
// counts; a family without such a line has no context.
//
// Threads load the list on "pcpserver_changed"; callers that poll ask
// libpcp_load_pcpserver_if_changed, which loads only when the file changed.
#include "serverlist/serverlist.h"

#include <cstring>

#include "core/resource.h"
#include "core/state.h"
#include "csock_pcp/update.h"
#include "ctx/ctx.h"
#include "lifecycle/reactions.h"
#include "serverlist/serverlist.h"

namespace {

// Handler of "pcpserver_changed"; the event carries no data.
void pcpserver_changed_handler(zelipc *, const char *, const void *, size_t, void *) {
  libpcp_state *st = libpcp_get_state();
  if (st != nullptr && st->serverlist_reload != nullptr) st->serverlist_reload();
}

// One parsed line.
struct server_line {
  libpcp_server_kind kind;
  inaddr address;
};

// A load of the thread under way. Callbacks run from inside a load (notify
// callbacks, deleted callbacks of ended items); a load they ask for would
// free the lines the running one walks, so it is run once the running one
// is done.
struct load_guard {
  bool running = false;
  bool again = false;
};
thread_local load_guard current_load;

// Retries of a load that ran out of resources: 2 s doubling up to 60 s,
// without end.
const uint32_t reload_profile[8] = {1, 2, 60, 0, 0, 0, 0, 2};

bool has_word(const char *text) {
  return text[std::strspn(text, " \t")] != '\0';
}

// Parses a line; false for a malformed one, or when its words cannot be
// split for lack of memory (counted).
bool parse_line(const char *text, server_line *out) {
  stringlist *words = stringlist_split(text, " \t");
  if (words == nullptr) {
    if (has_word(text)) pcpc_note_resource_failure();
    return false;
  }
  const char *address_word = words->text;
  out->kind = LIBPCP_SERVER_SOCKET;
  if (std::strcmp(words->text, "netlink") == 0) {
    out->kind = LIBPCP_SERVER_NETLINK;
    address_word = words->next != nullptr ? words->next->text : nullptr;
  }
  bool ok = address_word != nullptr && csock_str2inaddr(address_word, &out->address) >= 0;
  stringlist_free(&words);
  return ok;
}

// Hands a new context the library's settings and callback relays.
void prepare_context(const libpcp_state *st, pcpc_ctx *ctx) {
  if (st->proxy_mode) pcpc_set_proxy_mode(ctx);
  if (st->got_announce_cb != nullptr) pcpc_set_got_announce_cb(ctx, libpcp_got_announce_relay);
  if (st->epoch_changed_cb != nullptr) pcpc_set_epoch_changed_cb(ctx, libpcp_epoch_relay);
}

pcpc_ctx *create_context(libpcp_server_kind kind, const inaddr *address, uint32_t max_lifetime) {
  return kind == LIBPCP_SERVER_NETLINK ? pcpc_create_nl(address, max_lifetime) : pcpc_create_sk(address, max_lifetime);
}

// Empties the slot first, so that what the destruction calls back sees the
// family without a context.
void destroy_slot(pcpc_ctx **slot) {
  pcpc_ctx *ctx = *slot;
  *slot = nullptr;
  pcpc_destroy(ctx);
}

// The line asks for the other kind: the items move to a context of that
// kind; when none can be made they end and the family has lost its context.
void replace_context(const libpcp_state *st, pcpc_ctx **slot, libpcp_server_kind kind, const inaddr *address,
                     uint32_t max_lifetime) {
  pcpitem *items = pcpc_ctx_take_items(*slot);
  destroy_slot(slot);
  pcpc_ctx *ctx = create_context(kind, address, max_lifetime);
  if (ctx == nullptr) {
    pcpc_items_drop(items);
    libpcp_notify_ctx_cbs(address->family, 1);
    return;
  }
  *slot = ctx;
  prepare_context(st, ctx);
  pcpc_ctx_adopt_items(ctx, items);
}

int load_once(libpcp_state *st) {
  bool v4_counted = false;
  bool v6_counted = false;
  int lineno = 0;
  const stringlist *lines = filestrlist_get(&st->serverlist);
  if (lines == nullptr && filestrlist_error(&st->serverlist) != 0) {
    const unsigned long failures = pcpc_resource_failures();
    pcpc_note_resource_errno(filestrlist_error(&st->serverlist));
    if (pcpc_resource_failures() != failures) {
      errmsg("libpcp_init: %s: no memory to read it, contexts kept", kServerListPath);
      return LIBPCP_LOAD_NO_RESOURCES;
    }
    // The file is there but can't be used (unreadable, or not trusted):
    // that is not "no server", so the contexts and their mappings stay.
    errmsg("libpcp_init: %s: not readable, contexts kept", kServerListPath);
    return LIBPCP_LOAD_MALFORMED;
  }
  const unsigned long failures = pcpc_resource_failures();
  for (const stringlist *line = lines; line != nullptr; line = line->next) {
    ++lineno;
    server_line parsed;
    if (!parse_line(line->text, &parsed)) {
      if (pcpc_resource_failures() != failures) {
        errmsg("libpcp_init: %s:%d no memory to read it", kServerListPath, lineno);
        return LIBPCP_LOAD_NO_RESOURCES;
      }
      errmsg("libpcp_init: %s:%d format error", kServerListPath, lineno);
      return LIBPCP_LOAD_MALFORMED;
    }
    if (parsed.address.family == AF_INET) {
      if (v4_counted) continue;
      libpcp_apply_server(&st->ctx_v4, parsed.kind, &parsed.address, st->max_lifetime);
      v4_counted = st->ctx_v4 != nullptr;
    } else if (parsed.address.family == AF_INET6) {
      if (v6_counted) continue;
      libpcp_apply_server(&st->ctx_v6, parsed.kind, &parsed.address, st->max_lifetime);
      v6_counted = st->ctx_v6 != nullptr;
    } else {
      errmsg("libpcp_init: unknown family %d, ignored", parsed.address.family);
    }
  }
  // A family without a counting line loses its context.
  struct {
    pcpc_ctx **slot;
    bool counted;
    int family;
  } const families[] = {{&st->ctx_v4, v4_counted, AF_INET}, {&st->ctx_v6, v6_counted, AF_INET6}};
  for (const auto &f : families) {
    if (f.counted || *f.slot == nullptr) continue;
    destroy_slot(f.slot);
    libpcp_notify_ctx_cbs(f.family, 1);
  }
  pcpcsock_update();
  if (st->pcpserver_changed_cb != nullptr) st->pcpserver_changed_cb();
  if (st->ctx_v4 == nullptr && st->ctx_v6 == nullptr) {
    if (pcpc_resource_failures() != failures) {
      errmsg("pcpc_create_ctx: no resources for the pcpserver contexts");
      return LIBPCP_LOAD_NO_RESOURCES;
    }
    errmsg("pcpc_create_ctx: no pcpserver found");
    return 1;
  }
  return 0;
}

void reload_step(ctransmit_runtime *rt, void *);

// A load that ran out of resources is tried again: the next poll reads the
// file anew, and the reload runtime loads again on its own.
void retry_later(libpcp_state *st) {
  filestrlist_reset(&st->serverlist);
  if (ctransmit_runtime_is_running(&st->reload_rt)) return;
  if (ctransmit_runtime_start("libpcp_reload", &st->reload_rt, reload_profile, reload_step, nullptr, nullptr) < 0)
    errmsg("libpcp_init: %s: no timer to load it again", kServerListPath);
}

void reload_step(ctransmit_runtime *rt, void *) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  ctransmit_rt_advance(rt);
  ctransmit_setup_rt_timer(rt);
  libpcp_reload_serverlist();
}

}  // namespace

void libpcp_stop_reload(libpcp_state *st) {
  ctransmit_runtime_free(&st->reload_rt);
}

void libpcp_apply_server(pcpc_ctx **slot, libpcp_server_kind kind, const inaddr *address, uint32_t max_lifetime) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  if (*slot == nullptr) {
    *slot = create_context(kind, address, max_lifetime);
    if (*slot == nullptr) return;
    prepare_context(st, *slot);
    libpcp_notify_ctx_cbs(address->family, 0);
    return;
  }
  int r = kind == LIBPCP_SERVER_NETLINK ? pcpc_update_nl(*slot, address) : pcpc_update_sk(*slot, address);
  if (r == 0) return;  // kept, perhaps re-pointed at the new address
  if (r > 0) {
    replace_context(st, slot, kind, address, max_lifetime);
    return;
  }
  // The new server address cannot be taken into use.
  destroy_slot(slot);
  libpcp_notify_ctx_cbs(address->family, 1);
}

int libpcp_load_serverlist() {
  libpcp_debug_handle();
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return -1;
  if (current_load.running) {
    current_load.again = true;
    return 0;
  }
  current_load.running = true;
  int result;
  bool short_of_resources;
  do {
    if (current_load.again) filestrlist_reset(&st->serverlist);
    current_load.again = false;
    const unsigned long failures = pcpc_resource_failures();
    result = load_once(st);
    short_of_resources = pcpc_resource_failures() != failures;
  } while (current_load.again);
  current_load.running = false;
  if (short_of_resources)
    retry_later(st);
  else
    ctransmit_runtime_stop(&st->reload_rt);
  return result;
}

void libpcp_reload_serverlist() {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  // Inside a running load the cached lines are in use; that load reads the
  // file again when it is done.
  if (!current_load.running) filestrlist_reset(&st->serverlist);
  libpcp_load_serverlist();
}

int libpcp_load_pcpserver_if_changed(void) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return -1;
  if (current_load.running) {
    // Comparing now would replace the lines the running load walks.
    current_load.again = true;
    return 0;
  }
  if (!filestrlist_changed(&st->serverlist)) return 0;
  // A caller that polls follows the events from now on too, also after
  // libpcp_prepare_exit stopped following them.
  if (libpcp_ensure_ipc() != nullptr) libpcp_register_serverlist_notifier(st);
  return libpcp_load_serverlist();
}

void libpcp_register_serverlist_notifier(libpcp_state *st) {
  if (st->ipc == nullptr) return;
  if (st->serverlist_reload == nullptr &&
      zelipc_event_register_notifier(st->ipc, "pcpserver_changed", pcpserver_changed_handler, nullptr) < 0)
    return;
  st->serverlist_reload = libpcp_reload_serverlist;
}

void libpcp_unregister_serverlist_notifier(libpcp_state *st) {
  if (st->ipc == nullptr || st->serverlist_reload == nullptr) return;
  zelipc_event_unregister_notifier(st->ipc, "pcpserver_changed");
  st->serverlist_reload = nullptr;
}

namespace {

// The family of the thread's context, or 0 when it is neither of them.
int family_of(const libpcp_state *st, const pcpc_ctx *ctx) {
  if (ctx == st->ctx_v4) return AF_INET;
  if (ctx == st->ctx_v6) return AF_INET6;
  return 0;
}

void relay(pcpc_ctx *ctx, void (*libpcp_state::*cb)(int)) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr || st->*cb == nullptr || ctx == nullptr) return;
  int family = family_of(st, ctx);
  if (family != 0) (st->*cb)(family);
}

}  // namespace

void libpcp_got_announce_relay(pcpc_ctx *ctx) {
  relay(ctx, &libpcp_state::got_announce_cb);
}

void libpcp_epoch_relay(pcpc_ctx *ctx) {
  relay(ctx, &libpcp_state::epoch_changed_cb);
}

namespace {

bool linked(const libpcp_state *st, const libpcp_cbnode *node) {
  for (const libpcp_cbnode *n = st->ctx_notify_cbs; n != nullptr; n = n->next)
    if (n == node) return true;
  return false;
}

}  // namespace

// Callbacks run in registration order. A callback may unregister itself or
// others: the walk goes on from the node's successor as it is after the
// call, and never follows a node that has left the list.
void libpcp_notify_ctx_cbs(int family, int lost) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  libpcp_cbnode *n = st->ctx_notify_cbs;
  while (n != nullptr) {
    libpcp_cbnode *next = n->next;
    reinterpret_cast<libpcp_ctx_notify_cb>(n->callback)(family, lost);
    if (linked(st, n))
      next = n->next;
    else if (next != nullptr && !linked(st, next))
      next = nullptr;
    n = next;
  }
}
