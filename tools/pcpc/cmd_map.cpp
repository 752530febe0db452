// pcpc map / pcpc peer: keep mappings until interrupted.
//
// Every mapping is one library item. Its callbacks turn into event lines;
// a light poll notices renewals, which have no callback of their own when
// nothing changed. SIGINT/SIGTERM deletes every mapping (lifetime-0
// requests) and waits for the removals as libpcp_all_items_gone says.
#include <uv.h>
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "discovery.h"
#include "output.h"
#include "own_reports.h"
#include "own_status.h"

namespace pcpc {
namespace {

constexpr uint64_t kRemovalLimitMs = 5000;  // as libpcp_all_items_gone
constexpr uint64_t kPollMs = 100;

struct Mapping {
  pcpitem *item = nullptr;
  Event base;             // opcode, protocol, internal, remote
  bool active = false;    // holds its mapping as last reported
  bool renewing = false;  // "renewing" reported, the answer not yet
  bool in_error = false;  // in errorcheck after a reported error
  bool changed = false;   // a change waits to be reported
  pcpresult error = PCPRESULT_OK;
  long renew_at = -1;     // when the item timer fires (runtime seconds), at the last look
  bool gone = false;      // deleted_callback ran
  bool cut_told = false;  // its request was cut to fit, and pcpc said so
};

struct Runner {
  const Args *args = nullptr;
  std::unique_ptr<Output> out;
  std::vector<std::unique_ptr<Mapping>> mappings;
  pcpc_ctx *own_ctx = nullptr;  // -s
  bool stopping = false;
  bool ended_in_error = false;  // a mapping ended for good with an error
  bool once_failed = false;     // --once: a mapping failed
  bool stop_requested = false;
  int exit_code = 0;
  uint64_t shutdown_ms = 0;
  uv_timer_t poll;
  uv_timer_t changes;
  uv_timer_t removal;
};

Runner g_run;

Mapping *mapping_of(pcpitem *item) {
  return static_cast<Mapping *>(pcpc_item_get_userdata(item));
}

uint8_t result_code_of(const pcpitem *item) {
  uint8_t code = 0;
  pcpc_item_get_info(item, &code, nullptr, nullptr, nullptr);
  return code;
}

// The PCP result code of an outcome that an answer decided; -1 (none shown)
// when no answer came (timeout, lifetime over, end of the context).
int answer_code_of(const pcpitem *item, pcpresult result) {
  return result == PCPRESULT_OK || result == PCPRESULT_ERROR ? result_code_of(item) : -1;
}

Event event_of(const Mapping *m, const char *name, const char *state) {
  Event e = m->base;
  e.event = name;
  e.state = state;
  e.result = "ok";
  return e;
}

// active, changed: the external side, the granted lifetime and the time to
// the next renewal.
Event held_event(Mapping *m, const char *name) {
  Event e = event_of(m, name, "active");
  inaddr addr{};
  uint16_t port = 0;
  uint32_t lifetime = 0;
  uint8_t code = 0;
  pcpc_item_get_info(m->item, &code, &lifetime, &addr, &port);
  e.external = endpoint_text(addr, port);
  uint16_t size = 0;
  if (pcpc_item_get_portset(m->item, &size, nullptr, nullptr) == 0 && size > 1)
    e.external += "-" + std::to_string(port + size - 1);
  e.lifetime = lifetime;
  e.result_code = code;
  uint32_t left = 0;
  if (pcpc_item_get_time_left(m->item, &left) == 0) e.renew_in = left;
  m->active = true;
  m->renewing = false;
  m->in_error = false;
  m->renew_at = e.renew_in > 0 ? static_cast<long>(ctimer_elapsedsecs()) + e.renew_in : -1;
  return e;
}

// Stops the loop; the first reason given sets the exit code.
void stop_with(int code) {
  if (g_run.stop_requested) return;
  g_run.stop_requested = true;
  g_run.exit_code = code;
  zvrt_loop_stop();
}

void check_once() {
  if (!g_run.args->once || g_run.stopping) return;
  if (g_run.once_failed) return stop_with(1);
  for (const auto &m : g_run.mappings)
    if (!m->active) return;
  stop_with(0);
}

void on_status(pcpitem *item, pcpresult result) {
  Mapping *m = mapping_of(item);
  if (!m) return;
  if (result == PCPRESULT_OK) {
    g_run.out->emit(held_event(m, "active"));
  } else {
    // Long-term errors end the item (deleted_callback); what arrives here
    // is short-term and the item retries from errorcheck.
    Event e = event_of(m, "error", "errorcheck");
    e.result = pcpresult2str(result);
    e.result_code = answer_code_of(item, result);
    e.retrying = 1;
    m->active = m->renewing = false;
    m->in_error = true;
    m->error = result;
    g_run.once_failed = true;
    g_run.out->emit(e);
  }
  check_once();
}

// The changed callback comes before the library re-arms the item timer:
// the line is written right after, from the loop.
void report_changes(uv_timer_t *) {
  for (const auto &m : g_run.mappings) {
    if (!m->changed || m->gone || !m->item) continue;
    m->changed = false;
    g_run.out->emit(held_event(m.get(), "changed"));
  }
}

void on_changed(pcpitem *item) {
  Mapping *m = mapping_of(item);
  if (!m) return;
  m->changed = true;
  m->active = true;
  uv_timer_start(&g_run.changes, report_changes, 0, 0);
}

// Ends that are not errors: the removal asked for, the wanted lifetime over,
// the context ended by pcpc itself.
bool normal_end(pcpresult result) {
  return result == PCPRESULT_OK || result == PCPRESULT_LIFETIME_EXCEEDED ||
         (result == PCPRESULT_SHUTDOWN && g_run.stopping);
}

void stop_if_none_left() {
  for (const auto &m : g_run.mappings)
    if (!m->gone) return;
  if (!g_run.stopping) stop_with(g_run.ended_in_error ? 1 : 0);
}

void on_deleted(pcpitem *item, pcpresult result) {
  Mapping *m = mapping_of(item);
  if (!m) return;
  int code = answer_code_of(item, result);
  if (!normal_end(result) && !g_run.stopping) {
    Event e = event_of(m, "error", "deleted");
    e.result = pcpresult2str(result);
    e.result_code = code;
    e.retrying = 0;
    g_run.out->emit(e);
    g_run.ended_in_error = g_run.once_failed = true;
  }
  Event e = event_of(m, "deleted", "deleted");
  e.result = pcpresult2str(result);
  e.result_code = code;
  g_run.out->emit(e);
  m->gone = true;
  m->active = false;
  m->item = nullptr;
  pcpc_item_set_userdata(item, nullptr);
  check_once();
  stop_if_none_left();
}

// A renewal starts from the item timer and, when nothing changed, ends
// without a callback: the poll sees it live while the request is
// outstanding, or afterwards by the item timer having been armed anew (its
// firing time, now + time left, stays put between two armings).
void poll_renewals(uv_timer_t *) {
  if (g_run.stopping) return;
  for (const auto &m : g_run.mappings) {
    if (m->gone || !m->item || !m->active || m->changed) continue;
    bool holds = pcpc_item_is_active(m->item) != 0;
    bool pending = holds && pcpc_reply_pending(m->item);
    uint32_t left32 = 0;
    // Only a firing time in the future tells: a timer already due (or
    // not armed) reads as "now" and moves every second.
    long at = pcpc_item_get_time_left(m->item, &left32) == 0 && left32 > 0
                  ? static_cast<long>(ctimer_elapsedsecs()) + static_cast<long>(left32)
                  : -1;
    bool renewed_quietly = !pending && m->renew_at >= 0 && at >= 0 && at != m->renew_at;
    if (!m->renewing && (pending || renewed_quietly)) {
      m->renewing = true;
      g_run.out->emit(event_of(m.get(), "renewing", "renewing"));
    }
    if (m->renewing && holds && !pending) {
      Event e = held_event(m.get(), "active");
      e.detail = "renewed";
      g_run.out->emit(e);
      continue;
    }
    if (at >= 0) m->renew_at = at;
  }
}

// Removals get at most 5 s: libpcp_all_items_gone says so for the server
// list's contexts, the same limit holds for a context of our own (-s).
void wait_for_removals(uv_timer_t *) {
  bool all_gone = true;
  for (const auto &m : g_run.mappings)
    if (!m->gone) all_gone = false;
  bool frame_done = libpcp_all_items_gone() != 0;
  bool own_done = !g_run.own_ctx || all_gone || zvrt_clock_now_ms() - g_run.shutdown_ms >= kRemovalLimitMs;
  if (frame_done && own_done) {
    uv_timer_stop(&g_run.removal);
    stop_with(0);
  }
}

void begin_shutdown(void *) {
  if (g_run.stopping) return;
  g_run.stopping = true;
  g_run.out->note("interrupted: deleting every mapping");
  g_run.shutdown_ms = zvrt_clock_now_ms();
  libpcp_prepare_exit();
  if (g_run.own_ctx) {
    // Our own context is none of the frame's: its items are deleted here.
    for (const auto &m : g_run.mappings)
      if (!m->gone && m->item) pcpc_item_delete(m->item);
  }
  uv_timer_start(&g_run.removal, wait_for_removals, 0, kPollMs);
}

std::vector<OwnItem> list_own_items() {
  std::vector<OwnItem> items;
  for (const auto &m : g_run.mappings) {
    if (m->gone || !m->item) continue;
    pcpitemstate state = pcpitemstate_activating;
    if (pcpc_item_is_active(m->item))
      state = pcpitemstate_active;
    else if (m->in_error)
      state = pcpitemstate_error;
    else if (g_run.stopping)
      state = pcpitemstate_not_active;
    items.push_back({m->item, state, m->error});
  }
  return items;
}

int family_wanted(const Args &a) {
  if (a.internal) return a.internal->family;
  if (a.prefix) return a.prefix->family;
  if (a.external_addr) return a.external_addr->family;
  if (a.remote) return a.remote->family;
  for (const auto &f : a.filters) return f.addr.family;
  return 0;
}

std::string internal_text(pcpitem *item) {
  inaddr addr{};
  uint16_t port = 0;
  pcpc_item_get_internal(item, &addr, &port);
  int plen = pcpc_item_is_map(item) ? pcpc_map_get_internal_prefixlen(item) : 0;
  if (plen > 0) return std::string(csock_inaddr2str(&addr, 0)) + "/" + std::to_string(plen);
  std::string t = endpoint_text(addr, port);
  uint16_t count = pcpc_item_is_map(item) ? pcpc_map_get_portrange(item) : 0;
  if (count > 1) t += "-" + std::to_string(port + count - 1);
  return t;
}

// The options that the allocation does not take; the arguments were
// checked, so a refusal here is the library's.
bool configure(pcpitem *item, const Args &a, const char **why) {
  if (a.desc && pcpc_item_set_desc(item, a.desc->c_str(), a.desc->size()) != 0) {
    *why = "description";
    return false;
  }
  pcpc_item_set_itemtype(item, static_cast<pcpitemtype>(a.itemtype));
  if (a.command != Command::kMap) return true;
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
  return true;
}

pcpitem *allocate(pcpc_ctx *ctx, const Args &a, const ProtoPort &pp) {
  uint32_t flags = a.prefer_failure ? PCPC_CFG_PREFER_FAILURE : 0;
  const inaddr *internal = a.internal ? &*a.internal : nullptr;
  const inaddr *external = a.external_addr ? &*a.external_addr : nullptr;
  uint16_t eport = a.external_port.value_or(0);
  if (a.prefix)
    return pcpc_map_alloc_prefix(ctx, &*a.prefix, a.prefixlen, a.lifetime, flags, on_status, on_changed, on_deleted);
  if (a.command == Command::kPeer)
    return pcpc_peer_alloc(ctx, pp.protocol, internal, pp.port, external, eport, &*a.remote, a.rport, a.lifetime, flags,
                           on_status, on_changed, on_deleted);
  return pcpc_map_alloc(ctx, pp.protocol, internal, pp.port, external, eport, a.lifetime, flags, on_status, on_changed,
                        on_deleted);
}

// The context to use: our own for -s, else the server list's.
pcpc_ctx *choose_context(const Args &a) {
  own_reports_start([] { return g_run.own_ctx; });
  int rc = libpcp_init(a.max_lifetime);
  std::optional<inaddr> server = a.server;
  if (!server && rc == 1 && !server_list_present()) {
    inaddr router{};
    std::string why;
    if (!find_default_router(family_wanted(a), &router, &why)) {
      std::fprintf(stderr,
                   "pcpc: no PCP server: %s; give one with -s ADDR or write the server list with 'pcpc server "
                   "set ADDR'\n",
                   why.c_str());
      return nullptr;
    }
    g_run.out->note("using the default router " + std::string(csock_inaddr2str(&router, 0)) + " as PCP server");
    server = router;
  }
  if (server) {
    pcpc_ctx *ctx = pcpc_create_sk(&*server, a.max_lifetime);
    if (!ctx) std::fprintf(stderr, "pcpc: cannot talk to the PCP server %s\n", csock_inaddr2str(&*server, 0));
    g_run.own_ctx = ctx;
    return ctx;
  }
  if (rc == 1) {
    std::fprintf(stderr,
                 "pcpc: no PCP server: give one with -s ADDR, or write the server list with 'pcpc server set "
                 "ADDR'\n");
    return nullptr;
  }
  if (rc == -2) {
    std::fprintf(stderr, "pcpc: not enough memory or descriptors to set up the PCP servers (see the log)\n");
    return nullptr;
  }
  if (rc < 0) {
    std::fprintf(stderr, "pcpc: the server list /var/tmp/pcpserver is malformed (see 'pcpc server')\n");
    return nullptr;
  }
  int fam = family_wanted(a);
  if (fam == 0) fam = libpcp_get_ctx_for_family(2) ? 2 : 10;
  pcpc_ctx *ctx = libpcp_get_ctx_for_family(fam);
  if (!ctx) std::fprintf(stderr, "pcpc: the server list has no server for %s\n", fam == 2 ? "IPv4" : "IPv6");
  return ctx;
}

bool create_mappings(pcpc_ctx *ctx, const Args &a) {
  std::vector<ProtoPort> wanted = a.prefix ? std::vector<ProtoPort>{ProtoPort{}} : a.mappings;
  for (const auto &pp : wanted) {
    pcpitem *item = allocate(ctx, a, pp);
    if (!item) {
      std::fprintf(stderr, "pcpc: cannot create the mapping %s:%u (run with -v for the reason)\n",
                   protocol_text(pp.protocol).c_str(), pp.port);
      return false;
    }
    auto m = std::make_unique<Mapping>();
    m->item = item;
    pcpc_item_set_userdata(item, m.get());
    m->base.opcode = pcpc_item_is_map(item) ? "MAP" : "PEER";
    m->base.protocol = protocol_text(pcpc_item_get_protocol(item));
    g_run.mappings.push_back(std::move(m));
    const char *why = "";
    if (!configure(item, a, &why)) {
      std::fprintf(stderr, "pcpc: the %s was refused (run with -v for the reason)\n", why);
      return false;
    }
    g_run.mappings.back()->base.internal = internal_text(item);
    if (a.command == Command::kPeer) g_run.mappings.back()->base.remote = endpoint_text(*a.remote, a.rport);
  }
  return true;
}

// A request cut to fit the largest PCP message is said also without -v,
// once per mapping, with what was left out. The library names the cut in
// its log line while pcpc activates the mapping; its later requests are
// cut the same way.
Mapping *g_activating = nullptr;

void on_library_line(int, const char *line, void *) {
  Mapping *m = g_activating;
  if (!m || m->cut_told || g_run.args->verbose) return;
  const char *cut = std::strstr(line, "request cut to ");
  if (!cut) cut = std::strstr(line, "command cut to ");
  if (!cut) return;
  m->cut_told = true;
  std::string what = m->base.opcode + " " + m->base.protocol + " " + m->base.internal;
  std::fprintf(stderr, "pcpc: %s: %s\n", what.c_str(), cut);
}

// Ends what is left without sending anything (a failed start, --once).
void drop_mappings() {
  for (const auto &m : g_run.mappings) {
    if (m->item) pcpc_item_set_userdata(m->item, nullptr);
    m->item = nullptr;
  }
}

}  // namespace

int run_mappings(const Args &a) {
  g_run.args = &a;
  g_run.out = std::make_unique<Output>(a.json);
  zvrt_log_to_stderr(a.verbose ? 1 : 0);

  pcpc_ctx *ctx = choose_context(a);
  if (!ctx) {
    own_reports_stop();
    return 1;
  }
  if (!create_mappings(ctx, a)) {
    drop_mappings();
    own_reports_stop();
    if (g_run.own_ctx) pcpc_destroy(g_run.own_ctx);
    return 1;
  }
  if (g_run.own_ctx) own_status_start(list_own_items);

  auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
  uv_timer_init(loop, &g_run.poll);
  uv_timer_init(loop, &g_run.changes);
  uv_timer_init(loop, &g_run.removal);
  install_signal_handlers(begin_shutdown, nullptr);
  zvrt_log_set_hook(on_library_line, nullptr);
  for (const auto &m : g_run.mappings) {
    g_run.out->emit(event_of(m.get(), "activating", "activating"));
    g_activating = m.get();
    pcpc_item_activate(m->item);
    g_activating = nullptr;
  }
  uv_timer_start(&g_run.poll, poll_renewals, kPollMs, kPollMs);

  zvrt_loop_run();

  uv_timer_stop(&g_run.poll);
  uv_timer_stop(&g_run.changes);
  uv_timer_stop(&g_run.removal);
  zvrt_log_set_hook(nullptr, nullptr);
  own_status_stop();
  own_reports_stop();
  if (a.once && !g_run.stopping) {
    // The mappings stay until they expire. The library releases the items
    // when the thread ends, after pcpc's records are gone: none of their
    // callbacks may find one.
    drop_mappings();
    return g_run.exit_code;
  }
  libpcp_exit();
  if (g_run.own_ctx) pcpc_destroy(g_run.own_ctx);
  return g_run.exit_code;
}

}  // namespace pcpc
