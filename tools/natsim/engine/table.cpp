#include "table.h"

#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>

#include "pcpsim/engine/pcp_types.h"

namespace natsim {

namespace {

using pcpsim::is_unspecified;
using pcpsim::is_v4_mapped;

bool same_internal_endpoint(const Mapping &a, const Mapping &b) {
  return a.internal_addr == b.internal_addr && a.protocol == b.protocol && a.internal_port == b.internal_port;
}

bool same_key(const Mapping &a, const Mapping &b) {
  if (a.command != b.command || !same_internal_endpoint(a, b) || a.prefix_length != b.prefix_length) return false;
  return a.command != kCmdPeer || (a.remote_addr == b.remote_addr && a.remote_port == b.remote_port);
}

// What the rules of a mapping are made of.
bool same_rules(const Mapping &a, const Mapping &b) {
  return same_key(a, b) && a.external_addr == b.external_addr && a.external_port == b.external_port &&
         a.port_count == b.port_count && a.filters == b.filters;
}

bool same_rules(const std::vector<Mapping> &a, const std::vector<Mapping> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_rules(a[i], b[i])) return false;
  return true;
}

// A filter's prefix length in the stored form fits its address: IPv4 /0
// to /32 as 96 to 128, IPv6 /1 to /128.
bool filter_ok(const Filter &f) {
  if (is_v4_mapped(f.addr)) return f.prefix_length >= 96 && f.prefix_length <= 128;
  return f.prefix_length >= 1 && f.prefix_length <= 128;
}

}  // namespace

void Output::append(Output &&other) {
  for (auto &s : other.sends) sends.push_back(std::move(s));
  for (auto &e : other.events) events.push_back(std::move(e));
}

Table::Table(Config config, Time now, Installer installer)
    : config_(std::move(config)), start_(now), installer_(std::move(installer)), rng_(config_.seed) {}

uint32_t Table::epoch(Time now) const {
  return now.sec > start_.sec ? static_cast<uint32_t>(now.sec - start_.sec) : 0;
}

uint32_t Table::grant(uint32_t requested) const {
  const uint32_t lo = std::min(knobs_.min_lifetime, knobs_.max_lifetime);
  return std::clamp(requested, lo, knobs_.max_lifetime);
}

std::vector<Mapping> Table::map_mappings() const {
  std::vector<Mapping> out;
  for (const Mapping &m : mappings_)
    if (m.command == kCmdMap) out.push_back(m);
  return out;
}

bool Table::install(Time now, Output &out) {
  std::vector<Mapping> maps = map_mappings();
  if (same_rules(maps, installed_)) return true;
  std::string error;
  Event e = make_event(EventKind::kRules, now);
  if (installer_ && !installer_(maps, error)) {
    e.ok = false;
    e.text = error;
    out.events.push_back(e);
    return false;
  }
  e.number = maps.size();
  out.events.push_back(e);
  installed_ = std::move(maps);
  return true;
}

Output Table::tick(Time now) {
  Output out;
  expire(now, out);
  return out;
}

void Table::expire(Time now, Output &out) {
  bool any = false;
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    if (it->expires <= now.sec) {
      mapping_event(now, "expired", *it, out);
      it = mappings_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) install(now, out);
}

Output Table::announce(Time now) {
  Output out;
  for (const Addr &a : {pcpsim::v4_mapped(0, 0, 0, 0), Addr{}}) {
    Reply r;
    r.command = kCmdAnnounce;
    r.address = a;
    r.epoch = epoch(now);
    out.sends.push_back(Send{true, 0, encode_announcement(a, r.epoch)});
    Event e = make_event(EventKind::kAnnounce, now);
    e.reply = r;
    out.events.push_back(e);
  }
  return out;
}

Output Table::restart(Time now) {
  Output out;
  const size_t forgotten = mappings_.size();
  mappings_.clear();
  start_ = now;
  out.events.push_back(make_event(EventKind::kRestart, now, 0, std::to_string(forgotten) + " mappings forgotten"));
  install(now, out);
  out.append(announce(now));
  return out;
}

Output Table::receive(std::span<const uint8_t> datagram, uint32_t from, Time now, bool may_change) {
  Output out;
  expire(now, out);
  for (std::span<const uint8_t> msg : split_datagram(datagram)) handle(parse_message(msg), from, now, may_change, out);
  return out;
}

void Table::handle(const Message &m, uint32_t from, Time now, bool may_change, Output &out) {
  switch (m.kind) {
    case MessageKind::kIgnored:
      return;
    case MessageKind::kRefused: {
      ++stats_.refused;
      Event e = make_event(EventKind::kRefused, now, from, m.problem);
      e.error = m.error;
      out.events.push_back(e);
      out.sends.push_back(Send{false, from, encode_error(m.header, m.error)});
      return;
    }
    case MessageKind::kLookup: {
      Event e = make_event(EventKind::kLookup, now, from, m.family_name);
      if (m.family_name == kFamilyName) {
        out.sends.push_back(Send{false, from, encode_family(m.seq, m.port)});
        if (m.flags & NLM_F_ACK) out.sends.push_back(Send{false, from, encode_error(m.header, 0)});
      } else {
        e.ok = false;
        out.sends.push_back(Send{false, from, encode_error(m.header, -ENOENT)});
      }
      out.events.push_back(e);
      return;
    }
    case MessageKind::kCommand:
      if (!may_change) {
        ++stats_.refused;
        Event e = make_event(EventKind::kRefused, now, from, "sender may not change mappings");
        e.error = -EPERM;
        out.events.push_back(e);
        out.sends.push_back(Send{false, from, encode_error(m.header, -EPERM)});
        return;
      }
      command(m.request, from, now, out);
      if (m.flags & NLM_F_ACK) out.sends.push_back(Send{false, from, encode_error(m.header, 0)});
      return;
  }
}

Reply Table::base_reply(const Request &r, Time now) const {
  Reply rep;
  rep.command = r.command;
  rep.seq = r.seq;
  rep.port = r.port;
  rep.address = r.address;
  rep.epoch = epoch(now);
  rep.nonce = r.nonce;
  rep.protocol = r.protocol;
  rep.internal_port = r.internal_port;
  rep.external_port = r.suggested_port;
  rep.external_addr = r.suggested_addr;
  rep.remote_port = r.remote_port;
  rep.remote_addr = r.remote_addr;
  rep.third_party = r.third_party;
  if (r.command != kCmdAnnounce) {
    rep.proxy_error_ignored = knobs_.proxy_error_ignored;
    rep.ifacenr = knobs_.ifacenr;
  }
  return rep;
}

void Table::reply(const Request &, Reply rep, uint32_t from, Time now, Output &out) {
  ++stats_.replies;
  if (rep.result != pcpsim::kSuccess) ++stats_.errors;
  out.sends.push_back(Send{false, from, encode_reply(rep)});
  Event e = make_event(EventKind::kReply, now, from);
  e.reply = std::move(rep);
  out.events.push_back(std::move(e));
}

void Table::refuse_pcp(const Request &r, uint8_t result, uint32_t lifetime, const std::string &why, uint32_t from,
                       Time now, Output &out) {
  Reply rep = base_reply(r, now);
  rep.result = result;
  rep.lifetime = lifetime;
  ++stats_.replies;
  ++stats_.errors;
  out.sends.push_back(Send{false, from, encode_reply(rep)});
  Event e = make_event(EventKind::kReply, now, from, why);
  e.reply = std::move(rep);
  out.events.push_back(std::move(e));
}

Mapping *Table::find(const Mapping &key) {
  for (Mapping &m : mappings_)
    if (same_key(m, key)) return &m;
  return nullptr;
}

bool Table::port_taken(const Mapping &m, uint32_t first, uint32_t count) const {
  for (const Mapping &o : mappings_) {
    if (o.port_count == 0 || o.protocol != m.protocol || o.external_addr != m.external_addr ||
        same_internal_endpoint(o, m))
      continue;
    const uint32_t o_last = o.external_port + o.port_count - 1u;
    if (o.external_port <= first + count - 1 && first <= o_last) return true;
  }
  return false;
}

// The first block of `count` free ports from `start` up, then from 1024
// up to `start`; with `parity`, the first port has that parity.
std::optional<uint16_t> Table::walk(const Mapping &m, uint32_t start, uint16_t count,
                                    std::optional<uint32_t> parity) const {
  const uint32_t last = 65536u - count;
  auto scan = [&](uint32_t lo, uint32_t hi) -> std::optional<uint16_t> {
    for (uint32_t p = lo; p <= hi; ++p)
      if ((!parity || p % 2 == *parity) && !port_taken(m, p, count)) return static_cast<uint16_t>(p);
    return std::nullopt;
  };
  start = std::clamp<uint32_t>(start, 1, last);
  if (auto p = scan(start, last)) return p;
  if (start > 1) return scan(std::min<uint32_t>(1024, start - 1), start - 1);
  return std::nullopt;
}

void Table::mapping_event(Time now, const std::string &action, const Mapping &m, Output &out) const {
  Event e = make_event(EventKind::kMapping, now, m.client, action);
  e.mapping = m;
  out.events.push_back(std::move(e));
}

void Table::command(const Request &r, uint32_t from, Time now, Output &out) {
  ++stats_.requests;
  Event req = make_event(EventKind::kRequest, now, from);
  req.request = r;
  out.events.push_back(std::move(req));
  auto drop = [&](const std::string &why) {
    ++stats_.drops;
    out.events.push_back(make_event(EventKind::kDrop, now, from, why));
  };
  if (knobs_.drop_next > 0) {
    --knobs_.drop_next;
    drop("dropped on purpose (" + std::to_string(knobs_.drop_next) + " more to drop)");
    return;
  }
  if (knobs_.drop_fraction > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < knobs_.drop_fraction) {
    drop("dropped on purpose (drop fraction)");
    return;
  }
  if (r.command == kCmdAnnounce) {
    reply(r, base_reply(r, now), from, now, out);
    return;
  }
  auto refuse = [&](uint8_t code, const std::string &why) {
    refuse_pcp(r, code, knobs_.error_lifetime.value_or(pcpsim::error_lifetime(code)), why, from, now, out);
  };
  if (knobs_.forced_result) {
    const uint8_t code = *knobs_.forced_result;
    if (knobs_.forced_count > 0 && --knobs_.forced_count == 0) knobs_.forced_result.reset();
    refuse(code, "result code forced");
    return;
  }
  if (r.command == kCmdPeer && r.protocol == 0) {
    refuse(pcpsim::kMalformedRequest, "PEER with protocol 0");
    return;
  }

  Mapping key;
  key.command = r.command;
  key.nonce = r.nonce;
  key.internal_addr = r.third_party.value_or(r.address);
  key.protocol = r.protocol;
  key.internal_port = r.protocol == 0 ? 0 : r.internal_port;
  key.prefix_length = r.command == kCmdMap ? r.prefix_length.value_or(0) : 0;
  if (r.command == kCmdPeer) {
    key.remote_addr = r.remote_addr;
    key.remote_port = r.remote_port;
  }
  key.third_party = r.third_party.has_value();
  key.client = from;
  key.external_addr = is_v4_mapped(key.internal_addr) ? config_.external_v4 : config_.external_v6;

  Mapping *existing = find(key);
  if (existing && existing->nonce != r.nonce) {
    const uint32_t left = existing->expires > now.sec ? static_cast<uint32_t>(existing->expires - now.sec) : 0;
    refuse_pcp(r, pcpsim::kNotAuthorized, left, "held by another nonce (" + pcpsim::nonce_to_hex(existing->nonce) + ")",
               from, now, out);
    return;
  }

  Reply rep = base_reply(r, now);
  if (r.lifetime == 0) {
    if (existing) {
      rep.external_port = existing->external_port;
      rep.external_addr = existing->external_addr;
      const Mapping gone = *existing;
      mappings_.erase(mappings_.begin() + (existing - mappings_.data()));
      mapping_event(now, "deleted", gone, out);
      install(now, out);  // a failure is logged; the mapping is gone anyway
      reply(r, rep, from, now, out);
    } else {
      Event e = make_event(EventKind::kNote, now, from, "deletion of a mapping that does not exist");
      out.events.push_back(e);
      reply(r, rep, from, now, out);
    }
    return;
  }

  uint16_t count = key.internal_port != 0 ? 1 : 0;
  std::optional<PortSet> granted_set;
  if (r.command == kCmdMap && r.port_set) {
    if (key.internal_port == 0 || r.port_set->first != key.internal_port || r.port_set->size == 0) {
      refuse(pcpsim::kMalformedOption, "port set of " + std::to_string(r.port_set->size) + " from " +
                                           std::to_string(r.port_set->first) + " for internal port " +
                                           std::to_string(key.internal_port));
      return;
    }
    PortSet g = *r.port_set;
    g.size = std::min<uint16_t>(g.size, config_.max_port_set);
    if (uint32_t{key.internal_port} + g.size - 1 > 65535) g.size = static_cast<uint16_t>(65536u - key.internal_port);
    granted_set = g;
    count = g.size;
  }

  std::vector<Filter> filters = existing ? existing->filters : std::vector<Filter>{};
  if (r.command == kCmdMap) {
    for (const Filter &f : r.filters) {
      if (f.clear) {
        filters.clear();
        continue;
      }
      if (!filter_ok(f) || is_v4_mapped(f.addr) != is_v4_mapped(key.internal_addr)) {
        refuse(pcpsim::kMalformedOption, "filter " + pcpsim::addr_to_string(f.addr) + " prefix length " +
                                             std::to_string(f.prefix_length) + " does not fit the mapping");
        return;
      }
      if (std::find(filters.begin(), filters.end(), f) == filters.end()) filters.push_back(f);
    }
    if (filters.size() > config_.max_filters) {
      refuse(pcpsim::kExcessiveRemotePeers,
             std::to_string(filters.size()) + " filters, at most " + std::to_string(config_.max_filters));
      return;
    }
  }
  if (!existing && mappings_.size() >= config_.max_mappings) {
    refuse(pcpsim::kNoResources, "mapping table full");
    return;
  }
  if (r.prefer_failure && !is_unspecified(r.suggested_addr) && r.suggested_addr != key.external_addr) {
    refuse(pcpsim::kCannotProvideExternal,
           "suggested address " + pcpsim::addr_to_string(r.suggested_addr) + " is not available");
    return;
  }

  // External ports: a renewal keeps its block; else the suggestion when
  // free, else a walk from the base.
  const bool parity = granted_set && granted_set->parity;
  std::optional<uint16_t> port;
  if (count == 0) {
    port = 0;
  } else if (existing && existing->port_count == count && existing->external_addr == key.external_addr &&
             (!parity || existing->external_port % 2 == key.internal_port % 2)) {
    port = existing->external_port;
  } else {
    const std::optional<uint32_t> want = parity ? std::optional<uint32_t>(key.internal_port % 2) : std::nullopt;
    const uint32_t s = r.suggested_port;
    if (s != 0 && s + count - 1 <= 65535 && (!want || s % 2 == *want) && !port_taken(key, s, count)) {
      port = static_cast<uint16_t>(s);
    } else if (r.prefer_failure && s != 0) {
      refuse(pcpsim::kCannotProvideExternal, "suggested port " + std::to_string(s) + " is not available");
      return;
    } else {
      port = walk(key, config_.port_base != 0 ? config_.port_base : key.internal_port, count, want);
    }
  }
  if (!port) {
    refuse(pcpsim::kNoResources, "no free external port");
    return;
  }

  Mapping m = existing ? *existing : key;
  m.nonce = r.nonce;
  m.third_party = key.third_party;
  m.client = from;
  m.external_addr = key.external_addr;
  m.external_port = *port;
  m.port_count = count;
  m.port_set = granted_set;
  m.filters = filters;
  if (r.description) m.description = r.description;
  m.lifetime = grant(r.lifetime);
  m.expires = now.sec + m.lifetime;

  const std::vector<Mapping> before = mappings_;
  std::string action = "created";
  if (existing) {
    const bool moved = existing->external_addr != m.external_addr || existing->external_port != m.external_port;
    action = moved ? "changed" : "renewed";
    *existing = m;
  } else {
    mappings_.push_back(m);
  }
  if (!install(now, out)) {
    mappings_ = before;
    refuse(pcpsim::kNoResources, "rules not installed");
    return;
  }
  mapping_event(now, action, m, out);
  rep.lifetime = m.lifetime;
  rep.external_port = m.external_port;
  rep.external_addr = m.external_addr;
  rep.port_set = granted_set;
  if (r.command == kCmdMap) rep.prefix_length = r.prefix_length;
  reply(r, rep, from, now, out);
}

}  // namespace natsim
