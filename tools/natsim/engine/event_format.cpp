#include "event_format.h"

#include <cstdio>
#include <cstring>

#include "pcpsim/engine/event_format.h"
#include "pcpsim/engine/pcp_parse.h"
#include "pcpsim/engine/pcp_types.h"

namespace natsim {

namespace {

using pcpsim::addr_to_string;
using pcpsim::json_string;

std::string seconds(const Event &e, Time origin) {
  const uint64_t ms = e.time.total_ms() >= origin.total_ms() ? e.time.total_ms() - origin.total_ms() : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

std::string ep(const Addr &a, uint16_t port) {
  if (pcpsim::is_v4_mapped(a)) return addr_to_string(a) + ":" + std::to_string(port);
  return "[" + addr_to_string(a) + "]:" + std::to_string(port);
}

const char *command_name(uint8_t c) {
  switch (c) {
    case kCmdAnnounce:
      return "ANNOUNCE";
    case kCmdMap:
      return "MAP";
    case kCmdPeer:
      return "PEER";
    default:
      return "?";
  }
}

std::string filter_text(const Filter &f) {
  if (f.clear) return "clear";
  const unsigned len = pcpsim::is_v4_mapped(f.addr) ? f.prefix_length - 96u : f.prefix_length;
  std::string s = addr_to_string(f.addr) + "/" + std::to_string(len);
  if (f.port != 0) s += " port " + std::to_string(f.port);
  return s;
}

std::string filters_text(const std::vector<Filter> &fs) {
  std::string s;
  for (size_t i = 0; i < fs.size(); ++i) s += (i ? ", " : "") + filter_text(fs[i]);
  return s;
}

std::string port_set_text(const PortSet &p) {
  return "port set " + std::to_string(p.size) + " from " + std::to_string(p.first) + (p.parity ? " parity" : "");
}

class JsonObject {
 public:
  JsonObject &raw(const char *key, const std::string &value) {
    out_ += (first_ ? "{" : ",") + json_string(key) + ":" + value;
    first_ = false;
    return *this;
  }
  JsonObject &str(const char *key, const std::string &v) { return raw(key, json_string(v)); }
  JsonObject &num(const char *key, uint64_t v) { return raw(key, std::to_string(v)); }
  JsonObject &boolean(const char *key, bool v) { return raw(key, v ? "true" : "false"); }
  std::string done() { return (first_ ? "{" : out_) + "}"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string filters_json(const std::vector<Filter> &fs) {
  std::string s = "[";
  for (size_t i = 0; i < fs.size(); ++i) {
    const Filter &f = fs[i];
    JsonObject o;
    if (f.clear) {
      o.boolean("clear", true);
    } else {
      o.num("prefix_length", pcpsim::is_v4_mapped(f.addr) ? f.prefix_length - 96u : f.prefix_length)
          .num("port", f.port)
          .str("address", addr_to_string(f.addr));
    }
    s += (i ? "," : "") + o.done();
  }
  return s + "]";
}

std::string port_set_json(const PortSet &p) {
  return JsonObject().num("size", p.size).num("first", p.first).boolean("parity", p.parity).done();
}

std::string errno_name(int error) {
  return std::strerror(error < 0 ? -error : error);
}

}  // namespace

std::string describe(const Mapping &m) {
  std::string s = std::string(command_name(m.command)) + " " + std::string(pcpsim::protocol_name(m.protocol)) + " ";
  s += m.prefix_length != 0 ? addr_to_string(m.internal_addr) + "/" + std::to_string(m.prefix_length)
                            : ep(m.internal_addr, m.internal_port);
  s += " -> " + ep(m.external_addr, m.external_port);
  if (m.port_count > 1) s += " (" + std::to_string(m.port_count) + " ports)";
  if (m.command == kCmdPeer) s += " peer " + ep(m.remote_addr, m.remote_port);
  s += " lifetime " + std::to_string(m.lifetime);
  if (m.third_party) s += " third party";
  if (!m.filters.empty()) s += " filters " + filters_text(m.filters);
  if (m.description) s += " description " + pcpsim::quote_text(*m.description);
  return s + " nonce " + pcpsim::nonce_to_hex(m.nonce);
}

std::string format_text(const Event &e, Time origin) {
  std::string s = seconds(e, origin) + " ";
  const std::string port = std::to_string(e.port);
  switch (e.kind) {
    case EventKind::kRequest: {
      const Request &r = *e.request;
      s += "request from " + port + ": " + command_name(r.command) + " lifetime " + std::to_string(r.lifetime) +
           " address " + addr_to_string(r.address);
      if (r.command == kCmdAnnounce) return s;
      s += " nonce " + pcpsim::nonce_to_hex(r.nonce) + " " + std::string(pcpsim::protocol_name(r.protocol)) +
           " internal port " + std::to_string(r.internal_port) + " suggested " + ep(r.suggested_addr, r.suggested_port);
      if (r.command == kCmdPeer) s += " peer " + ep(r.remote_addr, r.remote_port);
      if (r.third_party) s += " third party " + addr_to_string(*r.third_party);
      if (r.prefer_failure) s += " prefer failure";
      if (r.has_filters) s += " filters [" + filters_text(r.filters) + "]";
      if (r.port_set) s += " " + port_set_text(*r.port_set);
      if (r.prefix_length) s += " prefix length " + std::to_string(*r.prefix_length);
      if (r.description) s += " description " + pcpsim::quote_text(*r.description);
      return s;
    }
    case EventKind::kReply: {
      const Reply &r = *e.reply;
      s += "reply to " + port + ": " + command_name(r.command) + " " + std::string(pcpsim::result_name(r.result)) +
           " lifetime " + std::to_string(r.lifetime) + " epoch " + std::to_string(r.epoch);
      if (r.command != kCmdAnnounce) {
        s += " nonce " + pcpsim::nonce_to_hex(r.nonce) + " " + std::string(pcpsim::protocol_name(r.protocol)) +
             " internal port " + std::to_string(r.internal_port) + " external " + ep(r.external_addr, r.external_port);
        if (r.port_set) s += " " + port_set_text(*r.port_set);
      }
      if (!e.text.empty()) s += " (" + e.text + ")";
      return s;
    }
    case EventKind::kLookup:
      return s + "lookup from " + port + ": family " + pcpsim::quote_text(e.text) +
             (e.ok ? " answered" : " unknown (No such file or directory)");
    case EventKind::kRefused:
      return s + "refused from " + port + ": " + errno_name(e.error) + " (" + e.text + ")";
    case EventKind::kDrop:
      return s + "drop from " + port + ": " + e.text;
    case EventKind::kAnnounce:
      return s + "announce to group " + kGroupName + ": epoch " + std::to_string(e.reply->epoch) + " address " +
             addr_to_string(e.reply->address);
    case EventKind::kRestart:
      return s + "restart: " + e.text + ", epoch 0";
    case EventKind::kMapping:
      return s + "mapping " + e.text + ": " + describe(*e.mapping);
    case EventKind::kRules:
      return s +
             (e.ok ? "rules: " + std::to_string(e.number) + " mappings installed" : "rules: not installed: " + e.text);
    case EventKind::kNote:
      return s + e.text;
  }
  return s;
}

std::string format_json(const Event &e, Time origin) {
  JsonObject o;
  o.raw("t", seconds(e, origin));
  switch (e.kind) {
    case EventKind::kRequest: {
      const Request &r = *e.request;
      o.str("event", "request").num("port", e.port).str("command", command_name(r.command));
      o.num("lifetime", r.lifetime).str("address", addr_to_string(r.address));
      if (r.command != kCmdAnnounce) {
        o.str("nonce", pcpsim::nonce_to_hex(r.nonce))
            .str("protocol", std::string(pcpsim::protocol_name(r.protocol)))
            .num("internal_port", r.internal_port)
            .str("suggested_external", ep(r.suggested_addr, r.suggested_port));
        if (r.command == kCmdPeer) o.str("remote", ep(r.remote_addr, r.remote_port));
        o.raw("third_party", r.third_party ? json_string(addr_to_string(*r.third_party)) : "null");
        o.boolean("prefer_failure", r.prefer_failure);
        o.raw("filters", r.has_filters ? filters_json(r.filters) : "null");
        o.raw("port_set", r.port_set ? port_set_json(*r.port_set) : "null");
        o.raw("prefix_length", r.prefix_length ? std::to_string(*r.prefix_length) : "null");
        o.raw("description", r.description ? json_string(*r.description) : "null");
      }
      break;
    }
    case EventKind::kReply: {
      const Reply &r = *e.reply;
      o.str("event", "reply").num("port", e.port).str("command", command_name(r.command));
      o.num("result", r.result).str("result_name", std::string(pcpsim::result_name(r.result)));
      o.num("lifetime", r.lifetime).num("epoch", r.epoch);
      if (r.command != kCmdAnnounce) {
        o.str("nonce", pcpsim::nonce_to_hex(r.nonce))
            .str("protocol", std::string(pcpsim::protocol_name(r.protocol)))
            .num("internal_port", r.internal_port)
            .str("external", ep(r.external_addr, r.external_port));
        if (r.command == kCmdPeer) o.str("remote", ep(r.remote_addr, r.remote_port));
        o.raw("port_set", r.port_set ? port_set_json(*r.port_set) : "null");
      }
      o.str("note", e.text);
      break;
    }
    case EventKind::kLookup:
      o.str("event", "lookup").num("port", e.port).str("family", e.text).boolean("ok", e.ok);
      break;
    case EventKind::kRefused:
      o.str("event", "refused").num("port", e.port).str("error", errno_name(e.error));
      o.num("errno", static_cast<uint64_t>(e.error < 0 ? -e.error : e.error)).str("problem", e.text);
      break;
    case EventKind::kDrop:
      o.str("event", "drop").num("port", e.port).str("reason", e.text);
      break;
    case EventKind::kAnnounce:
      o.str("event", "announce").str("group", kGroupName).num("epoch", e.reply->epoch);
      o.str("address", addr_to_string(e.reply->address));
      break;
    case EventKind::kRestart:
      o.str("event", "restart").str("text", e.text);
      break;
    case EventKind::kMapping: {
      const Mapping &m = *e.mapping;
      o.str("event", "mapping").str("action", e.text).str("command", command_name(m.command));
      o.str("protocol", std::string(pcpsim::protocol_name(m.protocol)));
      o.str("internal", ep(m.internal_addr, m.internal_port)).num("prefix_length", m.prefix_length);
      o.str("external", ep(m.external_addr, m.external_port)).num("port_count", m.port_count);
      if (m.command == kCmdPeer) o.str("remote", ep(m.remote_addr, m.remote_port));
      o.num("lifetime", m.lifetime).boolean("third_party", m.third_party).raw("filters", filters_json(m.filters));
      o.raw("description", m.description ? json_string(*m.description) : "null");
      o.str("nonce", pcpsim::nonce_to_hex(m.nonce)).num("port", m.client);
      break;
    }
    case EventKind::kRules:
      o.str("event", "rules").boolean("ok", e.ok).num("mappings", e.number).str("error", e.text);
      break;
    case EventKind::kNote:
      o.str("event", "note").str("text", e.text);
      break;
  }
  return o.done();
}

}  // namespace natsim
