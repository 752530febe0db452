// pcpc monitor: print every item status record published by any process,
// starting with the status of every existing mapping. The mappings of a
// process that ends without telling (kill -9) are shown as ended once the
// monitor notices that the process is gone.
#include <signal.h>
#include <uv.h>
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "commands.h"
#include "output.h"

namespace pcpc {
namespace {

std::unique_ptr<Output> g_out;

// The records shown as held (activating or active), by publishing thread,
// so that a process that ended without saying so (kill -9) is noticed:
// its records are then shown as ended and dropped, in the order they were
// first held. Looked up by thread and key: a burst of records from one
// process must not cost the monitor a walk over every held one.
struct Held {
  long thread;
  Event last;
};
std::list<Held> g_held;
std::unordered_map<std::string, std::list<Held>::iterator> g_held_by_key;
uv_timer_t g_gone_timer;
// Writes the lines of a loop turn's records once the turn's work is done
// (a bus message may carry a thousand records): one write per turn, not
// one per line, and nothing waits past the turn.
uv_prepare_t g_flush;
constexpr uint64_t kGoneCheckMs = 2000;

// Thread, opcode, protocol, internal and remote endpoints.
std::string key_of(const Event &e) {
  return std::to_string(e.thread) + " " + e.opcode + " " + e.protocol + " " + e.internal + " " + e.remote;
}

void remember(const Event &e) {
  std::string key = key_of(e);
  auto found = g_held_by_key.find(key);
  bool held = e.state == "activating" || e.state == "active";
  if (found != g_held_by_key.end()) {
    if (held) {
      found->second->last = e;
    } else {
      g_held.erase(found->second);
      g_held_by_key.erase(found);
    }
  } else if (held && e.thread > 0) {
    g_held.push_back(Held{e.thread, e});
    g_held_by_key.emplace(std::move(key), std::prev(g_held.end()));
  }
}

// A thread id that no process has any more.
bool gone(long thread) {
  return kill(static_cast<pid_t>(thread), 0) != 0 && errno == ESRCH;
}

void check_gone(uv_timer_t *) {
  zvrt_loop_note_callback();
  // Each thread is asked once per pass, however many records it holds.
  std::unordered_map<long, bool> asked;
  for (auto it = g_held.begin(); it != g_held.end();) {
    auto [known, fresh] = asked.emplace(it->thread, false);
    if (fresh) known->second = gone(it->thread);
    if (!known->second) {
      ++it;
      continue;
    }
    Event e = it->last;
    e.state = "not_active";
    e.external.clear();
    e.result = "ok";
    e.result_code = -1;
    e.detail = "process gone";
    g_out->emit(e);
    g_held_by_key.erase(key_of(it->last));
    it = g_held.erase(it);
  }
}

const char *state_text(int state) {
  switch (state) {
    case pcpitemstate_not_active:
      return "not_active";
    case pcpitemstate_activating:
      return "activating";
    case pcpitemstate_active:
      return "active";
    case pcpitemstate_error:
      return "error";
    default:
      return "unknown";
  }
}

// The library names a thread's channel "PROGRAM-pcp-THREAD".
void set_sender(Event *e) {
  const char *sender = zelipc_event_sender();
  std::string name = sender ? sender : "";
  size_t cut = name.rfind("-pcp-");
  if (cut == std::string::npos) {
    e->program = name.empty() ? "?" : name;
    return;
  }
  e->program = name.substr(0, cut);
  e->thread = std::strtol(name.c_str() + cut + 5, nullptr, 10);
}

std::string internal_text(const pcpitemstatus *s) {
  if (s->iprefixlen) return std::string(csock_inaddr2str(&s->iaddr, 0)) + "/" + std::to_string(s->iprefixlen);
  std::string t = endpoint_text(s->iaddr, s->iport);
  if (s->iport_end != s->iport) t += "-" + std::to_string(s->iport_end);
  return t;
}

void on_record(const pcpitemstatus *s) {
  Event e;
  e.event = "status";
  set_sender(&e);
  e.opcode = s->is_map ? "MAP" : "PEER";
  e.protocol = protocol_text(s->protocol);
  e.internal = internal_text(s);
  if (!s->is_map) e.remote = endpoint_text(s->raddr, s->rport);
  if (s->state == pcpitemstate_active) {
    e.external = endpoint_text(s->eaddr, s->eport);
    if (s->eport_end != s->eport) e.external += "-" + std::to_string(s->eport_end);
  }
  e.lifetime = s->lifetime >= INFINITE_LIFETIME ? -1 : static_cast<long>(s->lifetime);
  e.state = state_text(s->state);
  e.result = s->state == pcpitemstate_error ? pcpresult2str(s->result) : "ok";
  if (s->state == pcpitemstate_error) e.result_code = s->result_code;
  e.detail = "type " + std::string(pcpitemtype2str(s->itemtype));
  if (s->desc && *s->desc) e.detail += ", desc \"" + std::string(s->desc) + "\"";
  if (s->uniqid) e.detail += ", id " + std::to_string(s->uniqid);
  g_out->emit(e);
  remember(e);
}

void stop(void *) {
  zvrt_loop_stop();
}

}  // namespace

int run_monitor(const Args &a) {
  g_out = std::make_unique<Output>(a.json);
  zvrt_log_to_stderr(a.verbose ? 1 : 0);
  if (libpcp_register_itemstatus_event(on_record) < 0) {
    const char *bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::fprintf(stderr,
                 "pcpc: cannot listen for status records: no IPC bus at %s (set DBUS_SYSTEM_BUS_ADDRESS or start "
                 "the system bus)\n",
                 bus && *bus ? bus : "the system bus");
    return 1;
  }
  install_signal_handlers(stop, nullptr);
  auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
  uv_timer_init(loop, &g_gone_timer);
  uv_timer_start(&g_gone_timer, check_gone, kGoneCheckMs, kGoneCheckMs);
  g_out->hold_lines();
  uv_prepare_init(loop, &g_flush);
  uv_prepare_start(&g_flush, [](uv_prepare_t *) { g_out->flush(); });
  zvrt_loop_run();
  uv_prepare_stop(&g_flush);
  g_out->flush();
  uv_timer_stop(&g_gone_timer);
  libpcp_unregister_itemstatus_event(on_record);
  libpcp_exit_zelipc();
  return 0;
}

}  // namespace pcpc
