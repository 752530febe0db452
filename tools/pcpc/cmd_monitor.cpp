// pcpc monitor: print every item status record published by any process,
// starting with the status of every existing mapping.
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "output.h"

namespace pcpc {
namespace {

bool g_json = false;
std::unique_ptr<Output> g_out;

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

void on_record(const pcpitemstatus *s) {
  Event e;
  e.event = "status";
  e.opcode = s->is_map ? "MAP" : "PEER";
  e.protocol = protocol_text(s->protocol);
  e.internal = endpoint_text(s->iaddr, s->iport);
  if (s->iport_end != s->iport) e.internal += "-" + std::to_string(s->iport_end);
  if (s->iprefixlen) e.internal = std::string(csock_inaddr2str(&s->iaddr, 0)) + "/" + std::to_string(s->iprefixlen);
  if (!s->is_map) e.remote = endpoint_text(s->raddr, s->rport);
  if (s->state == pcpitemstate_active) {
    e.external = endpoint_text(s->eaddr, s->eport);
    if (s->eport_end != s->eport) e.external += "-" + std::to_string(s->eport_end);
  }
  e.lifetime = s->lifetime >= INFINITE_LIFETIME ? -1 : static_cast<long>(s->lifetime);
  e.state = state_text(s->state);
  e.result = s->state == pcpitemstate_error ? pcpresult2str(s->result) : "ok";
  if (s->state == pcpitemstate_error) e.result_code = s->result_code;
  std::string extra = "type " + std::string(pcpitemtype2str(s->itemtype));
  if (s->desc && *s->desc) extra += ", desc \"" + std::string(s->desc) + "\"";
  if (s->uniqid) extra += ", id " + std::to_string(s->uniqid);
  e.detail = extra;
  if (!g_json) {
    // Text: state first, it is what a person watches.
    e.event = e.state;
  }
  g_out->emit(e);
}

void stop(void *) {
  zvrt_loop_stop();
}

}  // namespace

int run_monitor(const Args &a) {
  g_json = a.json;
  g_out = std::make_unique<Output>(a.json);
  zvrt_log_to_stderr(a.verbose ? 1 : 0);
  int rc = libpcp_register_itemstatus_event(on_record);
  if (rc < 0) {
    std::fprintf(stderr, "pcpc: cannot listen on the IPC bus (is DBUS_SYSTEM_BUS_ADDRESS or the system bus there?)\n");
    return 1;
  }
  install_signal_handlers(stop, nullptr);
  zvrt_loop_run();
  libpcp_unregister_itemstatus_event(on_record);
  libpcp_exit_zelipc();
  return 0;
}

}  // namespace pcpc
