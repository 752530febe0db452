// Reading the server list file: each line names the server of one family,
// "netlink ADDRESS" for the router's own NAT or "ADDRESS" for a PCP server
// reached over UDP. The first line of a family that yields a context
// counts; a family without such a line has no context.
#include "frame/serverlist_load.h"

#include <cstring>

#include "frame/state.h"
#include "serverlist/serverlist_paths.h"

namespace {

// One parsed line.
struct server_line {
  libpcp_server_kind kind;
  inaddr address;
};

// Parses a line; false for a malformed one.
bool parse_line(const char *text, server_line *out) {
  stringlist *words = stringlist_split(text, " \t");
  if (words == nullptr) return false;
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

// Hands a new context the frame's settings and callback relays.
void prepare_context(const libpcp_state *st, pcpc_ctx *ctx) {
  if (st->proxy_mode) pcpc_set_proxy_mode(ctx);
  if (st->got_announce_cb != nullptr) pcpc_set_got_announce_cb(ctx, libpcp_got_announce_relay);
  if (st->epoch_changed_cb != nullptr) pcpc_set_epoch_changed_cb(ctx, libpcp_epoch_relay);
}

}  // namespace

void libpcp_apply_server(pcpc_ctx **slot, libpcp_server_kind kind, const inaddr *address, uint32_t max_lifetime) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  if (*slot != nullptr) {
    // Updating or replacing a family's context on a changed line comes with
    // the handling of server list changes; until then the context stays.
    return;
  }
  *slot = kind == LIBPCP_SERVER_NETLINK ? pcpc_create_nl(address, max_lifetime) : pcpc_create_sk(address, max_lifetime);
  if (*slot == nullptr) return;
  prepare_context(st, *slot);
  libpcp_notify_ctx_cbs(address->family, 0);
}

int libpcp_load_serverlist() {
  libpcp_debug_handle();
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return -1;
  bool v4_counted = false;
  bool v6_counted = false;
  int lineno = 0;
  for (const stringlist *line = filestrlist_get(&st->serverlist); line != nullptr; line = line->next) {
    ++lineno;
    server_line parsed;
    if (!parse_line(line->text, &parsed)) {
      errmsg("libpcp_init: %s:%d format error", kServerListPath, lineno);
      return -1;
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
    pcpc_ctx *ctx = *f.slot;
    *f.slot = nullptr;
    pcpc_destroy(ctx);
    libpcp_notify_ctx_cbs(f.family, 1);
  }
  // The socket attachments follow the contexts (pcpcsock_update) once they
  // exist.
  if (st->pcpserver_changed_cb != nullptr) st->pcpserver_changed_cb();
  if (st->ctx_v4 == nullptr && st->ctx_v6 == nullptr) {
    errmsg("pcpc_create_ctx: no pcpserver found");
    return 1;
  }
  return 0;
}

void libpcp_reload_serverlist() {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return;
  filestrlist_reset(&st->serverlist);
  libpcp_load_serverlist();
}
