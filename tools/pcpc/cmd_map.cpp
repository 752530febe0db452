// pcpc map / pcpc peer: keep mappings until interrupted.
//
// Every mapping is one library item. Its callbacks turn into event lines;
// a light poll notices the start of a renewal, which has no callback of
// its own. SIGINT/SIGTERM deletes every mapping (lifetime-0 requests) and
// waits for the removals as libpcp_all_items_gone says.
#include <uv.h>
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace pcpc {
namespace {

struct Mapping {
  pcpitem *item = nullptr;
  Event base;             // opcode, protocol, internal, remote
  bool active = false;    // reported active
  bool renewing = false;  // reported renewing
  bool failed = false;    // ended or reported with an error
  long time_left = -1;    // seconds to the item timer at the last poll
  bool gone = false;      // deleted_callback ran
};

struct Runner {
  const Args *args = nullptr;
  std::unique_ptr<Output> out;
  std::vector<std::unique_ptr<Mapping>> mappings;
  pcpc_ctx *own_ctx = nullptr;  // -s
  bool stopping = false;
  bool any_error = false;
  int exit_code = 0;
  uv_timer_t poll;
  bool poll_started = false;
};

Runner g_run;

Mapping *mapping_of(pcpitem *item) {
  return static_cast<Mapping *>(pcpc_item_get_userdata(item));
}

void fill_external(Mapping *m, Event *e) {
  inaddr addr{};
  uint16_t port = 0;
  uint8_t code = 0;
  uint32_t lifetime = 0;
  pcpc_item_get_info(m->item, &code, &lifetime, &addr, &port);
  uint16_t size = 0, first = 0;
  int parity = 0;
  if (pcpc_item_get_portset(m->item, &size, &first, &parity) == 0 && size > 1) {
    e->external = endpoint_text(addr, port) + "-" + std::to_string(port + size - 1);
  } else {
    e->external = endpoint_text(addr, port);
  }
  e->lifetime = lifetime;
  uint32_t left = 0;
  if (pcpc_item_get_time_left(m->item, &left) == 0) e->renew_in = left;
}

Event event_of(Mapping *m, const char *name, const char *state) {
  Event e = m->base;
  e.event = name;
  e.state = state;
  e.result = "ok";
  return e;
}

void stop_loop_if_done() {
  for (const auto &m : g_run.mappings)
    if (!m->gone) return;
  g_run.exit_code = g_run.any_error ? 1 : 0;
  if (g_run.stopping) g_run.exit_code = 0;
  zvrt_loop_stop();
}

void check_once() {
  if (!g_run.args->once) return;
  bool all_active = true;
  for (const auto &m : g_run.mappings) {
    if (m->failed) {
      g_run.exit_code = 1;
      zvrt_loop_stop();
      return;
    }
    if (!m->active) all_active = false;
  }
  if (all_active) {
    g_run.exit_code = 0;
    zvrt_loop_stop();
  }
}

void on_status(pcpitem *item, pcpresult result) {
  Mapping *m = mapping_of(item);
  if (!m) return;
  if (result == PCPRESULT_OK) {
    Event e = event_of(m, "active", "active");
    fill_external(m, &e);
    m->active = true;
    m->renewing = false;
    m->time_left = e.renew_in;
    g_run.out->emit(e);
  } else {
    Event e = event_of(m, "error", pcpc_reply_pending(item) ? "errorcheck" : "active");
    e.result = pcpresult2str(result);
    uint8_t code = 0;
    pcpc_item_get_info(item, &code, nullptr, nullptr, nullptr);
    e.result_code = code;
    e.detail = "retrying";
    m->active = false;
    m->renewing = false;
    m->failed = true;
    g_run.any_error = true;
    g_run.out->emit(e);
  }
  check_once();
}

void on_changed(pcpitem *item) {
  Mapping *m = mapping_of(item);
  if (!m) return;
  Event e = event_of(m, "changed", "active");
  fill_external(m, &e);
  m->active = true;
  m->renewing = false;
  g_run.out->emit(e);
}

void on_deleted(pcpitem *item, pcpresult result) {
  Mapping *m = mapping_of(item);
  if (!m) return;
  if (result != PCPRESULT_OK && result != PCPRESULT_SHUTDOWN && !g_run.stopping) {
    Event e = event_of(m, "error", "deleted");
    e.result = pcpresult2str(result);
    uint8_t code = 0;
    pcpc_item_get_info(item, &code, nullptr, nullptr, nullptr);
    e.result_code = code;
    e.detail = "gave up";
    g_run.out->emit(e);
    g_run.any_error = true;
    m->failed = true;
  }
  Event e = event_of(m, "deleted", "deleted");
  e.result = pcpresult2str(result);
  g_run.out->emit(e);
  m->gone = true;
  m->item = nullptr;
  check_once();
  stop_loop_if_done();
}

// Renewals start from the item timer and, when nothing changed, end
// without a callback: the poll notices them, live when the request is
// still outstanding, afterwards by the renewal point moving further out.
void poll_renewals(uv_timer_t *) {
  for (const auto &m : g_run.mappings) {
    if (m->gone || !m->item || !m->active) continue;
    bool pending = pcpc_item_is_active(m->item) && pcpc_reply_pending(m->item);
    uint32_t left32 = 0;
    long left = pcpc_item_get_time_left(m->item, &left32) == 0 ? static_cast<long>(left32) : -1;
    bool renewed_quietly = !m->renewing && !pending && left > m->time_left && m->time_left >= 0;
    if ((pending && !m->renewing) || renewed_quietly) {
      m->renewing = true;
      g_run.out->emit(event_of(m.get(), "renewing", "renewing"));
    }
    if (m->renewing && !pending && pcpc_item_is_active(m->item)) {
      m->renewing = false;
      Event e = event_of(m.get(), "active", "active");
      fill_external(m.get(), &e);
      e.detail = "renewed";
      g_run.out->emit(e);
      left = e.renew_in;
    }
    m->time_left = left;
  }
}

uint64_t g_shutdown_ms = 0;

// The removals have at most 5 s; the frame's own rule covers the server
// list's contexts, the same limit covers a context of our own (-s).
void wait_for_removals(uv_timer_t *t) {
  bool done = g_run.own_ctx ? zvrt_clock_now_ms() - g_shutdown_ms >= 5000 : libpcp_all_items_gone() != 0;
  if (done) {
    uv_timer_stop(t);
    g_run.exit_code = 0;
    zvrt_loop_stop();
  }
}

uv_timer_t g_exit_timer;

void begin_shutdown(void *) {
  if (g_run.stopping) return;
  g_run.stopping = true;
  g_run.out->note("interrupted: deleting every mapping");
  g_shutdown_ms = zvrt_clock_now_ms();
  libpcp_prepare_exit();
  if (g_run.own_ctx) {
    // Our own context is not one of the frame's: delete its items here.
    for (const auto &m : g_run.mappings)
      if (!m->gone && m->item) pcpc_item_delete(m->item);
  }
  uv_timer_init(static_cast<uv_loop_t *>(zvrt_loop_uv()), &g_exit_timer);
  uv_timer_start(&g_exit_timer, wait_for_removals, 0, 100);
}

int family_wanted(const Args &a) {
  if (a.internal) return a.internal->family;
  if (a.prefix) return a.prefix->family;
  if (a.external_addr) return a.external_addr->family;
  if (a.remote) return a.remote->family;
  if (a.server) return a.server->family;
  return 0;
}

std::string internal_text(pcpitem *item) {
  inaddr addr{};
  uint16_t port = 0;
  pcpc_item_get_internal(item, &addr, &port);
  std::string t = endpoint_text(addr, port);
  int plen = pcpc_map_get_internal_prefixlen(item);
  if (pcpc_item_is_map(item) && plen > 0) t = std::string(csock_inaddr2str(&addr, 0)) + "/" + std::to_string(plen);
  return t;
}

bool configure(pcpitem *item, const Args &a, const char **why) {
  if (a.desc && pcpc_item_set_desc(item, a.desc->c_str(), a.desc->size()) != 0) {
    *why = "description";
    return false;
  }
  pcpc_item_set_itemtype(item, static_cast<pcpitemtype>(a.itemtype));
  if (a.command == Command::kMap) {
    for (const auto &f : a.filters) {
      int len = f.prefixlen >= 0 ? f.prefixlen : (f.addr.family == 2 ? 32 : 128);
      if (pcpc_map_add_filter(item, f.port, &f.addr, len) != 0) {
        *why = "filter";
        return false;
      }
    }
    if (a.range_count > 1 && pcpc_map_set_portrange(item, a.range_count, a.range_parity) != 0) {
      *why = "port range";
      return false;
    }
  }
  return true;
}

}  // namespace

int run_mappings(const Args &a) {
  g_run.args = &a;
  g_run.out = std::make_unique<Output>(a.json);
  zvrt_log_to_stderr(a.verbose ? 1 : 0);

  int rc = libpcp_init(a.max_lifetime);
  pcpc_ctx *ctx = nullptr;
  if (a.server) {
    ctx = pcpc_create_sk(&*a.server, a.max_lifetime);
    if (!ctx) {
      std::fprintf(stderr, "pcpc: cannot talk to the PCP server %s\n", csock_inaddr2str(&*a.server, 0));
      return 1;
    }
    g_run.own_ctx = ctx;
  } else if (rc == 1) {
    std::fprintf(stderr,
                 "pcpc: no PCP server: give one with -s ADDR, or write the server list with 'pcpc server set "
                 "ADDR'\n");
    return 1;
  } else if (rc < 0) {
    std::fprintf(stderr, "pcpc: the server list /var/tmp/pcpserver is malformed (see 'pcpc server')\n");
    return 1;
  }
  if (!ctx) {
    int fam = family_wanted(a);
    if (fam == 0) fam = libpcp_get_ctx_for_family(2) ? 2 : 10;
    ctx = libpcp_get_ctx_for_family(fam);
    if (!ctx) {
      std::fprintf(stderr, "pcpc: the server list has no server for %s\n", fam == 2 ? "IPv4" : "IPv6");
      return 1;
    }
  }

  uint32_t flags = a.prefer_failure ? PCPC_CFG_PREFER_FAILURE : 0;
  const inaddr *internal = a.internal ? &*a.internal : nullptr;
  const inaddr *external = a.external_addr ? &*a.external_addr : nullptr;
  uint16_t eport = a.external_port.value_or(0);

  std::vector<ProtoPort> wanted = a.mappings;
  if (a.prefix) wanted = {ProtoPort{}};
  for (const auto &pp : wanted) {
    auto m = std::make_unique<Mapping>();
    pcpitem *item = nullptr;
    if (a.prefix) {
      item = pcpc_map_alloc_prefix(ctx, &*a.prefix, a.prefixlen, a.lifetime, flags, on_status, on_changed, on_deleted);
    } else if (a.command == Command::kPeer) {
      item = pcpc_peer_alloc(ctx, pp.protocol, internal, pp.port, external, eport, &*a.remote, a.rport, a.lifetime,
                             flags, on_status, on_changed, on_deleted);
    } else {
      item = pcpc_map_alloc(ctx, pp.protocol, internal, pp.port, external, eport, a.lifetime, flags, on_status,
                            on_changed, on_deleted);
    }
    if (!item) {
      std::fprintf(stderr, "pcpc: cannot create the mapping %s:%u (run with -v for the reason)\n",
                   protocol_text(pp.protocol).c_str(), pp.port);
      return 1;
    }
    const char *why = "";
    if (!configure(item, a, &why)) {
      std::fprintf(stderr, "pcpc: the %s was refused (run with -v for the reason)\n", why);
      return 1;
    }
    pcpc_item_set_userdata(item, m.get());
    m->item = item;
    m->base.opcode = pcpc_item_is_map(item) ? "MAP" : "PEER";
    m->base.protocol = a.prefix ? "all" : protocol_text(pp.protocol);
    m->base.internal = internal_text(item);
    if (a.command == Command::kPeer) m->base.remote = endpoint_text(*a.remote, a.rport);
    g_run.mappings.push_back(std::move(m));
  }

  install_signal_handlers(begin_shutdown, nullptr);
  for (const auto &m : g_run.mappings) {
    g_run.out->emit(event_of(m.get(), "activating", "activating"));
    pcpc_item_activate(m->item);
  }
  uv_timer_init(static_cast<uv_loop_t *>(zvrt_loop_uv()), &g_run.poll);
  uv_timer_start(&g_run.poll, poll_renewals, 100, 100);
  g_run.poll_started = true;

  zvrt_loop_run();

  uv_timer_stop(&g_run.poll);
  if (a.once && !g_run.stopping) {
    // The mappings stay on the server until they expire.
    return g_run.exit_code;
  }
  libpcp_exit();
  if (g_run.own_ctx) pcpc_destroy(g_run.own_ctx);
  return g_run.exit_code;
}

}  // namespace pcpc
