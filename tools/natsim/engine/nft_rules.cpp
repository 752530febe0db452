#include "nft_rules.h"

#include <cctype>

#include "pcpsim/engine/event_format.h"

namespace natsim {

namespace {

using pcpsim::addr_to_string;
using pcpsim::is_v4_mapped;
using pcpsim::json_string;

// Transport protocols whose header starts with the two ports.
const char *port_protocol(uint8_t protocol) {
  switch (protocol) {
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 33:
      return "dccp";
    case 132:
      return "sctp";
    case 136:
      return "udplite";
    default:
      return nullptr;
  }
}

std::string match(const std::string &left, const std::string &right) {
  return "{\"match\":{\"op\":\"==\",\"left\":" + left + ",\"right\":" + right + "}}";
}

std::string payload(const char *protocol, const char *field) {
  return std::string("{\"payload\":{\"protocol\":\"") + protocol + "\",\"field\":\"" + field + "\"}}";
}

// The filter's prefix, in its own family's lengths.
std::string prefix(const Filter &f) {
  const bool v4 = is_v4_mapped(f.addr);
  const unsigned len = v4 ? f.prefix_length - 96u : f.prefix_length;
  const std::string addr = json_string(addr_to_string(f.addr));
  if (len == (v4 ? 32u : 128u)) return addr;
  return "{\"prefix\":{\"addr\":" + addr + ",\"len\":" + std::to_string(len) + "}}";
}

std::string table_obj(const std::string &table) {
  return "{\"family\":\"inet\",\"name\":" + json_string(table) + "}";
}

std::string chain_obj(const std::string &table, bool base) {
  std::string s = "{\"family\":\"inet\",\"table\":" + json_string(table) + ",\"name\":\"" + kChain + "\"";
  if (base) s += ",\"type\":\"nat\",\"hook\":\"prerouting\",\"prio\":-100,\"policy\":\"accept\"";
  return s + "}";
}

std::string batch(const std::vector<std::string> &commands) {
  std::string s = "{\"nftables\":[";
  for (size_t i = 0; i < commands.size(); ++i) s += (i ? "," : "") + commands[i];
  return s + "]}\n";
}

}  // namespace

bool valid_table_name(const std::string &name) {
  if (name.empty() || name.size() > 32 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::vector<std::string> nft_rules(const std::string &table, const Mapping &m) {
  std::vector<std::string> rules;
  if (m.command != kCmdMap || m.prefix_length != 0) return rules;
  const bool v4 = is_v4_mapped(m.internal_addr);
  if (is_v4_mapped(m.external_addr) != v4) return rules;
  const char *ip = v4 ? "ip" : "ip6";
  const char *l4 = port_protocol(m.protocol);
  const bool ports = l4 != nullptr && m.port_count != 0;

  // Filters of the mapping's family; with filters but none of them, no
  // remote peer may come in.
  std::vector<const Filter *> filters;
  for (const Filter &f : m.filters)
    if (is_v4_mapped(f.addr) == v4) filters.push_back(&f);
  if (!m.filters.empty() && filters.empty()) return rules;
  if (filters.empty()) filters.push_back(nullptr);

  const uint16_t count = ports ? m.port_count : 1;
  for (uint16_t i = 0; i < count; ++i) {
    for (const Filter *f : filters) {
      std::vector<std::string> expr;
      expr.push_back(match(payload(ip, "daddr"), json_string(addr_to_string(m.external_addr))));
      if (m.protocol != 0) expr.push_back(match("{\"meta\":{\"key\":\"l4proto\"}}", std::to_string(m.protocol)));
      if (ports) expr.push_back(match(payload(l4, "dport"), std::to_string(m.external_port + i)));
      if (f != nullptr) {
        expr.push_back(match(payload(ip, "saddr"), prefix(*f)));
        if (f->port != 0 && l4 != nullptr) expr.push_back(match(payload(l4, "sport"), std::to_string(f->port)));
      }
      std::string dnat =
          std::string("{\"dnat\":{\"family\":\"") + ip + "\",\"addr\":" + json_string(addr_to_string(m.internal_addr));
      if (ports) dnat += ",\"port\":" + std::to_string(m.internal_port + i);
      expr.push_back(dnat + "}}");
      std::string rule =
          "{\"rule\":{\"family\":\"inet\",\"table\":" + json_string(table) + ",\"chain\":\"" + kChain + "\",\"expr\":[";
      for (size_t k = 0; k < expr.size(); ++k) rule += (k ? "," : "") + expr[k];
      rules.push_back(rule + "]}}");
    }
  }
  return rules;
}

std::string nft_create(const std::string &table) {
  return batch(
      {"{\"create\":{\"table\":" + table_obj(table) + "}}", "{\"add\":{\"chain\":" + chain_obj(table, true) + "}}"});
}

std::string nft_replace(const std::string &table, const std::vector<Mapping> &maps) {
  std::vector<std::string> commands = {"{\"flush\":{\"chain\":" + chain_obj(table, false) + "}}"};
  for (const Mapping &m : maps)
    for (std::string &r : nft_rules(table, m)) commands.push_back("{\"add\":" + r + "}");
  return batch(commands);
}

std::string nft_delete(const std::string &table) {
  return batch({"{\"delete\":{\"table\":" + table_obj(table) + "}}"});
}

}  // namespace natsim
