#include "event_format.h"

#include <algorithm>
#include <cstdio>

namespace pcpsim {

namespace {

std::string seconds_since(Time t, Time origin) {
  uint64_t ms = t.total_ms() >= origin.total_ms() ? t.total_ms() - origin.total_ms() : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

std::string ep(const Addr &a, uint16_t port) {
  return endpoint_to_string(Endpoint{a, port, 0});
}

// Builds one JSON object, fields in the order added.
class JsonObject {
 public:
  JsonObject &raw(std::string_view key, const std::string &value) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    out_ += json_string(key) + ":" + value;
    return *this;
  }
  JsonObject &str(std::string_view key, std::string_view value) { return raw(key, json_string(value)); }
  JsonObject &num(std::string_view key, uint64_t value) { return raw(key, std::to_string(value)); }
  JsonObject &boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  std::string done() { return (first_ ? "{" : out_) + "}"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string json_array(const std::vector<std::string> &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

std::string filter_json(const FilterOption &f) {
  return JsonObject()
      .num("prefix_length", f.prefix_length)
      .num("port", f.remote_peer_port)
      .str("address", addr_to_string(f.remote_peer_addr))
      .done();
}

std::string option_json(const RawOption &o) {
  JsonObject j;
  j.num("code", o.code).str("name", option_name(o.code)).num("length", o.length);
  const std::vector<uint8_t> &d = o.data;
  switch (o.code) {
    case kOptThirdParty:
      if (d.size() == 16) {
        Addr a{};
        std::copy(d.begin(), d.end(), a.begin());
        j.str("address", addr_to_string(a));
      }
      break;
    case kOptFilter:
      if (d.size() == 20) {
        FilterOption f;
        f.prefix_length = d[1];
        f.remote_peer_port = static_cast<uint16_t>(d[2] << 8 | d[3]);
        std::copy(d.begin() + 4, d.end(), f.remote_peer_addr.begin());
        j.num("prefix_length", f.prefix_length).num("port", f.remote_peer_port);
        j.str("address", addr_to_string(f.remote_peer_addr));
      }
      break;
    case kOptDescription:
      j.str("text", std::string(d.begin(), d.end()));
      break;
    case kOptPortSet:
      if (d.size() >= 5) {
        j.num("size", static_cast<uint16_t>(d[0] << 8 | d[1]));
        j.num("first_internal_port", static_cast<uint16_t>(d[2] << 8 | d[3]));
        j.boolean("parity", (d[4] & 1) != 0);
      }
      break;
    case kOptPrefixLength:
      if (!d.empty()) j.num("value", d[0]);
      break;
    case kOptUsedIfaceNr:
      if (d.size() >= 2) j.num("value", static_cast<uint16_t>(d[0] << 8 | d[1]));
      break;
    default:
      break;
  }
  return j.done();
}

std::string options_json(const Options &opts) {
  std::vector<std::string> items;
  for (const RawOption &o : opts.all) items.push_back(option_json(o));
  return json_array(items);
}

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kDrop:
      return "drop";
    default:
      return "error";
  }
}

std::string_view kind_name(EventKind k) {
  switch (k) {
    case EventKind::kRequest:
      return "request";
    case EventKind::kAnswer:
      return "answer";
    case EventKind::kDrop:
      return "drop";
    case EventKind::kAnnounce:
      return "announce";
    case EventKind::kRestart:
      return "restart";
    case EventKind::kMapping:
      return "mapping";
    default:
      return "note";
  }
}

}  // namespace

std::string json_string(std::string_view s) {
  return quote_bytes(s, true);
}

std::string describe(const Mapping &m) {
  std::string out(opcode_name(m.opcode));
  out += " " + std::string(protocol_name(m.protocol)) + " ";
  if (m.prefix_length != 0)
    out += addr_to_string(m.internal_addr) + "/" + std::to_string(m.prefix_length);
  else
    out += ep(m.internal_addr, m.internal_port);
  out += " -> " + ep(m.external_addr, m.external_port);
  if (m.port_set_size != 0) {
    out += " (" + std::to_string(m.port_set_size) + " ports to " + std::to_string(m.external_port + m.port_count - 1);
    out += m.port_set_parity ? ", parity)" : ")";
  }
  if (m.opcode == kOpPeer) out += " remote " + ep(m.remote_addr, m.remote_port);
  out += " lifetime " + std::to_string(m.lifetime);
  if (m.third_party) out += " third party";
  for (const FilterOption &f : m.filters)
    out += " filter " + addr_to_string(f.remote_peer_addr) + "/" + std::to_string(f.prefix_length) + " port " +
           std::to_string(f.remote_peer_port);
  if (m.description) out += " description " + quote_text(*m.description);
  out += " nonce " + nonce_to_hex(m.nonce);
  return out;
}

std::string format_text(const Event &e, Time origin) {
  std::string t = seconds_since(e.time, origin) + " ";
  std::string peer = endpoint_to_string(e.peer);
  switch (e.kind) {
    case EventKind::kRequest:
      return t + "request from " + peer + ": " + describe(parse_request(e.datagram));
    case EventKind::kAnswer: {
      std::string line = t + "answer to " + peer + ": " + describe(parse_response(e.datagram));
      if (!e.text.empty()) line += " (" + e.text + ")";
      return line;
    }
    case EventKind::kDrop:
      return t + "drop from " + peer + ": " + e.text;
    case EventKind::kAnnounce:
      return t + "announce to " + peer + ": epoch " + std::to_string(parse_response(e.datagram).epoch);
    case EventKind::kRestart:
      return t + "restart: " + e.text + ", epoch 0";
    case EventKind::kMapping:
      return t + "mapping " + e.text + ": " + (e.mapping ? describe(*e.mapping) : std::string());
    default:
      return t + e.text;
  }
}

std::string format_json(const Event &e, Time origin) {
  JsonObject j;
  j.raw("t", seconds_since(e.time, origin)).str("event", kind_name(e.kind));
  switch (e.kind) {
    case EventKind::kRequest: {
      Request r = parse_request(e.datagram);
      j.str("peer", endpoint_to_string(e.peer)).num("length", r.length);
      if (r.has_header) {
        j.num("version", r.version).str("opcode", opcode_name(r.opcode)).num("lifetime", r.lifetime);
        j.str("client", addr_to_string(r.client_addr));
      }
      if (r.has_opcode_data) {
        j.str("nonce", nonce_to_hex(r.nonce)).num("protocol", r.protocol).num("internal_port", r.internal_port);
        j.str("suggested_external", ep(r.suggested_external_addr, r.suggested_external_port));
        if (r.opcode == kOpPeer) j.str("remote", ep(r.remote_peer_addr, r.remote_peer_port));
      }
      j.raw("options", options_json(r.options)).str("verdict", verdict_name(r.verdict));
      if (r.verdict == Verdict::kError) j.num("result", r.result).str("result_name", result_name(r.result));
      if (!r.problem.empty()) j.str("problem", r.problem);
      break;
    }
    case EventKind::kAnswer: {
      Response r = parse_response(e.datagram);
      j.str("peer", endpoint_to_string(e.peer)).num("length", r.length);
      j.str("opcode", opcode_name(r.opcode)).num("result", r.result).str("result_name", result_name(r.result));
      j.num("lifetime", r.lifetime).num("epoch", r.epoch);
      if (r.has_opcode_data) {
        j.str("nonce", nonce_to_hex(r.nonce)).num("protocol", r.protocol).num("internal_port", r.internal_port);
        j.str("external", ep(r.assigned_external_addr, r.assigned_external_port));
        if (r.opcode == kOpPeer) j.str("remote", ep(r.remote_peer_addr, r.remote_peer_port));
      }
      j.raw("options", options_json(r.options));
      if (!e.text.empty()) j.str("note", e.text);
      break;
    }
    case EventKind::kDrop:
      j.str("peer", endpoint_to_string(e.peer)).str("reason", e.text);
      break;
    case EventKind::kAnnounce:
      j.str("peer", endpoint_to_string(e.peer)).num("epoch", parse_response(e.datagram).epoch);
      break;
    case EventKind::kMapping:
      j.str("action", e.text);
      if (e.mapping) {
        const Mapping &m = *e.mapping;
        j.str("opcode", opcode_name(m.opcode)).num("protocol", m.protocol);
        j.str("internal", ep(m.internal_addr, m.internal_port)).num("prefix_length", m.prefix_length);
        j.str("external", ep(m.external_addr, m.external_port)).num("port_count", m.port_count);
        if (m.port_set_size != 0) j.num("port_set_size", m.port_set_size).boolean("parity", m.port_set_parity);
        if (m.opcode == kOpPeer) j.str("remote", ep(m.remote_addr, m.remote_port));
        j.num("lifetime", m.lifetime).boolean("third_party", m.third_party);
        std::vector<std::string> filters;
        for (const FilterOption &f : m.filters) filters.push_back(filter_json(f));
        j.raw("filters", json_array(filters));
        if (m.description) j.str("description", *m.description);
        j.str("nonce", nonce_to_hex(m.nonce)).str("client", endpoint_to_string(m.client));
      }
      break;
    default:
      j.str("text", e.text);
      break;
  }
  return j.done();
}

}  // namespace pcpsim
