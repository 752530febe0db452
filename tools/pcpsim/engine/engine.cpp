#include "engine.h"

#include <algorithm>

#include "pcp_encode.h"

namespace pcpsim {

struct Engine::Context {
  std::span<const uint8_t> bytes;
  const Request &req;
  Endpoint from;
  Endpoint local;
  Time now;
};

namespace {

bool same_internal_endpoint(const Mapping &a, const Mapping &b) {
  return a.internal_addr == b.internal_addr && a.protocol == b.protocol && a.internal_port == b.internal_port;
}

bool same_key(const Mapping &a, const Mapping &b) {
  if (a.opcode != b.opcode || !same_internal_endpoint(a, b) || a.prefix_length != b.prefix_length) return false;
  return a.opcode != kOpPeer || (a.remote_addr == b.remote_addr && a.remote_port == b.remote_port);
}

}  // namespace

void Output::append(Output &&other) {
  for (auto &d : other.sends) sends.push_back(std::move(d));
  for (auto &e : other.events) events.push_back(std::move(e));
}

Engine::Engine(Config config, Time now)
    : config_(std::move(config)), start_(now), epoch_base_(config_.epoch_start), rng_(config_.seed) {}

uint32_t Engine::epoch(Time now) const {
  return epoch_base_ + (now.sec > start_.sec ? static_cast<uint32_t>(now.sec - start_.sec) : 0);
}

uint32_t Engine::grant(uint32_t requested) const {
  uint32_t lo = std::min(knobs_.min_lifetime, knobs_.max_lifetime);
  return std::clamp(requested, lo, knobs_.max_lifetime);
}

Output Engine::tick(Time now) {
  Output out;
  expire(now, out);
  return out;
}

void Engine::expire(Time now, Output &out) {
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    if (it->expires <= now.sec) {
      mapping_event(now, "expired", *it, out);
      it = mappings_.erase(it);
    } else {
      ++it;
    }
  }
}

// RFC 6887 14.1.3: after losing its state the server announces it with an
// unsolicited ANNOUNCE response to the all-hosts groups on port 5350. It
// also sends one to every client it heard from, at the port the client
// sent from, so clients on links without multicast hear it too.
Output Engine::announce(Time now) {
  Output out;
  std::vector<uint8_t> bytes = announce_bytes(now);
  auto send = [&](const Endpoint &to, const Endpoint &from) {
    out.sends.push_back(Datagram{to, from, bytes});
    out.events.push_back(Event{EventKind::kAnnounce, now, to, bytes, {}, std::nullopt});
  };
  if (knobs_.multicast_announce)
    for (const Endpoint &g : config_.announce_groups) send(g, Endpoint{});
  if (knobs_.unicast_announce)
    for (const KnownClient &k : known_clients_) send(k.client, k.local);
  return out;
}

Output Engine::restart(Time now) {
  Output out;
  size_t forgotten = mappings_.size();
  mappings_.clear();
  start_ = now;
  epoch_base_ = 0;
  out.events.push_back(Event{EventKind::kRestart, now, {}, {}, std::to_string(forgotten) + " mappings forgotten", {}});
  out.append(announce(now));
  return out;
}

void Engine::remember_client(const Endpoint &client, const Endpoint &local) {
  auto it = std::find_if(known_clients_.begin(), known_clients_.end(),
                         [&](const KnownClient &k) { return k.client == client; });
  if (it != known_clients_.end()) known_clients_.erase(it);
  known_clients_.push_back(KnownClient{client, local});
  if (known_clients_.size() > config_.max_known_clients) known_clients_.erase(known_clients_.begin());
}

void Engine::answer(const Context &c, std::vector<uint8_t> bytes, std::string why, Output &out) {
  ++stats_.answers;
  if (bytes.size() > 3 && bytes[3] != kSuccess) ++stats_.errors;
  out.events.push_back(Event{EventKind::kAnswer, c.now, c.from, bytes, std::move(why), std::nullopt});
  out.sends.push_back(Datagram{c.from, c.local, std::move(bytes)});
}

void Engine::refuse(const Context &c, uint8_t result, uint32_t lifetime, std::string why, Output &out) {
  if (knobs_.error_lifetime) lifetime = *knobs_.error_lifetime;
  answer(c, encode_error(c.bytes, result, lifetime, epoch(c.now), c.req.ok()), std::move(why), out);
}

Output Engine::receive(std::span<const uint8_t> datagram, const Endpoint &from, const Endpoint &local, Time now) {
  Output out;
  expire(now, out);
  ++stats_.requests;
  Request req = parse_request(datagram);
  out.events.push_back(Event{EventKind::kRequest, now, from, {datagram.begin(), datagram.end()}, {}, std::nullopt});
  auto drop = [&](std::string why) {
    ++stats_.drops;
    out.events.push_back(Event{EventKind::kDrop, now, from, {}, std::move(why), std::nullopt});
  };
  if (knobs_.drop_next > 0) {
    --knobs_.drop_next;
    drop("dropped on purpose (" + std::to_string(knobs_.drop_next) + " more to drop)");
    return out;
  }
  if (knobs_.drop_fraction > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < knobs_.drop_fraction) {
    drop("dropped on purpose (drop fraction)");
    return out;
  }

  Context c{datagram, req, from, local, now};
  if (req.verdict == Verdict::kDrop) {
    drop(req.problem);
    return out;
  }
  remember_client(from, local);
  if (req.verdict == Verdict::kError) {
    if (req.result == kUnsuppVersion)
      answer(c, encode_unsupp_version(datagram, error_lifetime(kUnsuppVersion), epoch(now)), req.problem, out);
    else
      refuse(c, req.result, error_lifetime(req.result), req.problem, out);
    return out;
  }
  // RFC 6887 8.3: "The PCP server compares the source IP address (from the
  // received IP header) with the field PCP Client IP Address. If they do
  // not match, the error ADDRESS_MISMATCH MUST be returned."
  if (knobs_.address_check && req.client_addr != from.addr) {
    refuse(c, kAddressMismatch, error_lifetime(kAddressMismatch),
           "client address " + addr_to_string(req.client_addr) + " is not the source", out);
    return out;
  }
  if (req.opcode == kOpAnnounce) {
    answer(c, announce_bytes(now), {}, out);
    return out;
  }
  if (knobs_.forced_result && *knobs_.forced_result != kSuccess) {
    uint8_t code = *knobs_.forced_result;
    if (knobs_.forced_count > 0 && --knobs_.forced_count == 0) knobs_.forced_result.reset();
    refuse(c, code, error_lifetime(code), "result code forced", out);
    return out;
  }
  if (req.opcode == kOpMap)
    handle_map(c, out);
  else
    handle_peer(c, out);
  return out;
}

Mapping *Engine::find(const Mapping &key) {
  for (Mapping &m : mappings_)
    if (same_key(m, key)) return &m;
  return nullptr;
}

bool Engine::taken(const Mapping &m, const Addr &ext, uint32_t first, uint32_t count, uint32_t &end) const {
  bool hit = false;
  for (const Mapping &o : mappings_) {
    if (o.port_count == 0 || o.protocol != m.protocol || o.external_addr != ext || same_internal_endpoint(o, m))
      continue;
    uint32_t o_first = o.external_port, o_last = o.external_port + o.port_count - 1u;
    if (o_first <= first + count - 1 && first <= o_last) {
      end = hit ? std::max(end, o_last) : o_last;
      hit = true;
    }
  }
  return hit;
}

// The first block of `count` free ports from `start` upwards, then from
// 1024 (from 1 for a start below it) up to `start`; with `parity`, the
// first port has that parity.
std::optional<uint16_t> Engine::walk(const Mapping &m, const Addr &ext, uint32_t start, uint16_t count,
                                     std::optional<uint32_t> parity) const {
  if (count == 0) return std::nullopt;
  const uint32_t last = 65536u - count;  // the last first port that fits
  auto scan = [&](uint32_t lo, uint32_t hi) -> std::optional<uint16_t> {
    for (uint32_t p = lo; p <= hi;) {
      if (parity && p % 2 != *parity) {
        ++p;
        continue;
      }
      uint32_t end = 0;
      if (!taken(m, ext, p, count, end)) return static_cast<uint16_t>(p);
      p = end + 1;
    }
    return std::nullopt;
  };
  start = std::clamp<uint32_t>(start, 1, last);
  if (auto p = scan(start, last)) return p;
  return scan(start > 1024 ? 1024 : 1, start - 1);
}

Engine::Assignment Engine::assign_external(const Context &c, const Mapping &m, const Mapping *existing, uint16_t count,
                                           bool parity) const {
  const Request &r = c.req;
  const Addr &suggested = r.suggested_external_addr;
  const bool prefer_failure = r.options.prefer_failure;
  Assignment a;
  // The family of a suggested address picks the external address; "no
  // preference" (:: or ::ffff:0.0.0.0) takes the internal address's family.
  bool v4 = is_unspecified(suggested) ? is_v4_mapped(m.internal_addr) : is_v4_mapped(suggested);
  a.addr = v4 ? config_.external_v4 : config_.external_v6;
  if (prefer_failure && !is_unspecified(suggested) && suggested != a.addr) {
    a.result = kCannotProvideExternal;
    a.why = "suggested address " + addr_to_string(suggested) + " is not available";
    return a;
  }
  if (count == 0) return a;  // all ports (protocol 0, internal port 0 or a prefix): no external port

  const uint16_t suggested_port = r.suggested_external_port;
  const std::optional<uint32_t> want_parity = parity ? std::optional<uint32_t>(m.internal_port % 2) : std::nullopt;
  auto fits = [&](uint32_t p) {
    uint32_t end = 0;
    return p != 0 && p + count - 1 <= 65535 && (!want_parity || p % 2 == *want_parity) &&
           !taken(m, a.addr, p, count, end);
  };
  std::optional<uint16_t> port;
  if (existing && existing->external_addr == a.addr && existing->port_count == count &&
      existing->port_set_parity == parity) {
    port = existing->external_port;  // a renewal keeps its ports
  } else if (suggested_port != 0 && fits(suggested_port)) {
    port = suggested_port;
  } else if (!(prefer_failure && suggested_port != 0)) {
    // Another mapping of the same internal endpoint (a PEER beside a MAP)
    // shares its external port.
    uint32_t start = suggested_port;
    if (start == 0) {
      start = config_.port_base != 0 ? config_.port_base : m.internal_port;
      for (const Mapping &o : mappings_)
        if (&o != existing && o.port_count > 0 && same_internal_endpoint(o, m) && o.external_addr == a.addr)
          start = o.external_port;
    }
    port = walk(m, a.addr, start, count, want_parity);
  }
  if (prefer_failure && suggested_port != 0 && (!port || *port != suggested_port)) {
    a.result = kCannotProvideExternal;
    a.why = "suggested port " + std::to_string(suggested_port) + " is not available";
    return a;
  }
  if (!port) {
    a.result = kNoResources;
    a.why = "no free external port";
    return a;
  }
  a.port = *port;
  return a;
}

void Engine::add_knob_options(uint8_t opcode, std::vector<OptionOut> &options) const {
  if (opcode == kOpMap && knobs_.answer_prefix_length)
    options.push_back(prefix_length_option(*knobs_.answer_prefix_length));
  if (knobs_.answer_proxy_error_ignored) options.push_back(proxy_error_ignored_option());
  if (knobs_.answer_ifacenr) options.push_back(used_ifacenr_option(*knobs_.answer_ifacenr));
}

void Engine::mapping_event(Time now, std::string action, const Mapping &m, Output &out) const {
  out.events.push_back(Event{EventKind::kMapping, now, m.client, {}, std::move(action), m});
}

// ---- what MAP and PEER share ----

std::vector<uint8_t> Engine::announce_bytes(Time now) const {
  Answer a;
  a.opcode = kOpAnnounce;
  a.epoch = epoch(now);
  return encode_answer(a);
}

Answer Engine::answer_to(const Context &c, std::vector<OptionOut> options) const {
  const Request &r = c.req;
  Answer a;
  a.opcode = r.opcode;
  a.epoch = epoch(c.now);
  a.nonce = r.nonce;
  a.protocol = r.protocol;
  a.internal_port = r.internal_port;
  if (r.opcode == kOpPeer) {
    a.remote_peer_port = r.remote_peer_port;
    a.remote_peer_addr = r.remote_peer_addr;
  }
  a.options = std::move(options);
  return a;
}

std::optional<std::vector<uint8_t>> Engine::encode_fitting(const Context &c, const Answer &a, Output &out) {
  std::vector<uint8_t> bytes = encode_answer(a);
  if (bytes.size() <= kMaxMessage) return bytes;
  refuse(c, kNoResources, error_lifetime(kNoResources), "answer would exceed 1100 bytes", out);
  return std::nullopt;
}

// RFC 6887 13.1: "A PCP server receiving a THIRD_PARTY Option specifying
// the same address as the source address of the packet MUST return a
// MALFORMED_REQUEST result code."
bool Engine::refused_self_third_party(const Context &c, Output &out) {
  const Options &o = c.req.options;
  if (!o.third_party || *o.third_party != c.from.addr) return false;
  refuse(c, kMalformedRequest, error_lifetime(kMalformedRequest), "THIRD_PARTY names the sender itself", out);
  return true;
}

Mapping Engine::key_of(const Context &c) const {
  const Request &r = c.req;
  const Options &o = r.options;
  Mapping key;
  key.opcode = r.opcode;
  key.nonce = r.nonce;
  key.internal_addr = o.third_party.value_or(c.from.addr);
  key.protocol = r.protocol;
  if (r.opcode == kOpMap) {
    // "If the Protocol is zero (meaning 'all protocols'), then the Internal
    // Port MUST be zero on transmission and MUST be ignored on reception."
    key.internal_port = r.protocol == 0 ? 0 : r.internal_port;
    key.prefix_length = o.prefix_length.value_or(0);
  } else {
    key.internal_port = r.internal_port;
    key.remote_addr = r.remote_peer_addr;
    key.remote_port = r.remote_peer_port;
  }
  key.third_party = o.third_party.has_value();
  key.client = c.from;
  return key;
}

bool Engine::refused_other_nonce(const Context &c, const Mapping *existing, Output &out) {
  if (!existing || existing->nonce == c.req.nonce) return false;
  uint32_t left = existing->expires > c.now.sec ? static_cast<uint32_t>(existing->expires - c.now.sec) : 0;
  refuse(c, kNotAuthorized, left, "held by another nonce (" + nonce_to_hex(existing->nonce) + ")", out);
  return true;
}

std::optional<Mapping> Engine::granted(const Context &c, const Mapping &key, const Mapping *existing, uint16_t count,
                                       bool parity, Output &out) {
  if (!existing && mappings_.size() >= config_.max_mappings) {
    refuse(c, kNoResources, error_lifetime(kNoResources), "mapping table full", out);
    return std::nullopt;
  }
  Assignment ext = assign_external(c, key, existing, count, parity);
  if (ext.result != kSuccess) {
    refuse(c, ext.result, error_lifetime(ext.result), ext.why, out);
    return std::nullopt;
  }
  const Request &r = c.req;
  Mapping m = existing ? *existing : key;
  m.nonce = r.nonce;
  m.third_party = key.third_party;
  m.client = c.from;
  m.external_addr = ext.addr;
  m.external_port = ext.port;
  m.port_count = count;
  if (r.options.description) m.description = *r.options.description;
  m.lifetime = grant(r.lifetime);
  m.expires = c.now.sec + m.lifetime;
  return m;
}

void Engine::keep(const Context &c, Mapping *existing, const Mapping &m, std::vector<OptionOut> options, Output &out) {
  Answer a = answer_to(c, std::move(options));
  a.lifetime = m.lifetime;
  a.external_port = m.external_port;
  a.external_addr = m.external_addr;
  std::optional<std::vector<uint8_t>> bytes = encode_fitting(c, a, out);
  if (!bytes) return;
  if (existing) {
    bool moved = existing->external_addr != m.external_addr || existing->external_port != m.external_port;
    *existing = m;
    mapping_event(c.now, moved ? "changed" : "renewed", m, out);
  } else {
    mappings_.push_back(m);
    mapping_event(c.now, "created", m, out);
  }
  answer(c, std::move(*bytes), {}, out);
}

// ---- MAP ----

// MAP (RFC 6887 11.3). Mappings are kept by internal address, protocol and
// internal port (and prefix length); the same nonce renews or deletes, any
// other nonce is refused with NOT_AUTHORIZED and the remaining lifetime.
void Engine::handle_map(const Context &c, Output &out) {
  if (refused_self_third_party(c, out)) return;
  Mapping key = key_of(c);
  Mapping *existing = find(key);
  if (refused_other_nonce(c, existing, out)) return;
  if (c.req.lifetime == 0)
    delete_maps(c, key, out);
  else
    grant_map(c, key, existing, out);
}

// Deletion. Internal port 0 deletes every mapping of the internal address
// with this nonce (of the protocol, or of all protocols).
void Engine::delete_maps(const Context &c, const Mapping &key, Output &out) {
  const Request &r = c.req;
  const Options &o = r.options;
  auto doomed = [&](const Mapping &m) {
    if (same_key(m, key)) return true;
    return key.internal_port == 0 && m.opcode == kOpMap && m.internal_addr == key.internal_addr && m.nonce == r.nonce &&
           (r.protocol == 0 || m.protocol == r.protocol);
  };
  const Mapping *first = nullptr;
  for (const Mapping &m : mappings_)
    if (!first && doomed(m)) first = &m;
  std::vector<OptionOut> options;
  if (o.third_party) options.push_back(third_party_option(*o.third_party));
  if (o.description) options.push_back(description_option(*o.description));
  if (o.port_set) options.push_back(port_set_option(*o.port_set));
  if (o.prefix_length && !knobs_.answer_prefix_length) options.push_back(prefix_length_option(*o.prefix_length));
  add_knob_options(kOpMap, options);
  Answer a = answer_to(c, std::move(options));
  a.external_port = first ? first->external_port : r.suggested_external_port;
  a.external_addr = first ? first->external_addr : r.suggested_external_addr;
  std::optional<std::vector<uint8_t>> bytes = encode_fitting(c, a, out);
  if (!bytes) return;
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    if (doomed(*it)) {
      mapping_event(c.now, "deleted", *it, out);
      it = mappings_.erase(it);
    } else {
      ++it;
    }
  }
  answer(c, std::move(*bytes), first ? std::string() : "no such mapping", out);
}

// Port set (RFC 7753): the ports from the internal port; the external set
// has as many ports (or fewer, up to the configured largest set).
bool Engine::port_range(const Context &c, const Mapping &key, PortRange &ports, Output &out) {
  const Options &o = c.req.options;
  ports.count = key.internal_port != 0 ? 1 : 0;
  if (!o.port_set) return true;
  if (key.internal_port == 0 || o.port_set->first_internal_port != key.internal_port) {
    refuse(c, kMalformedOption, error_lifetime(kMalformedOption),
           "PORT_SET first internal port " + std::to_string(o.port_set->first_internal_port) +
               " is not the internal port " + std::to_string(key.internal_port),
           out);
    return false;
  }
  ports.set_size = o.port_set->size;
  if (config_.max_port_set != 0) ports.set_size = std::min(ports.set_size, config_.max_port_set);
  ports.count = ports.set_size;
  ports.parity = o.port_set->parity();
  return true;
}

// Filters (RFC 6887 13.3): each FILTER adds a remote peer; prefix length 0
// first removes all of them. Without FILTER the set stays.
std::vector<FilterOption> Engine::merged_filters(const Context &c, const Mapping *existing) const {
  std::vector<FilterOption> filters = existing ? existing->filters : std::vector<FilterOption>{};
  for (const FilterOption &f : c.req.options.filters) {
    if (f.prefix_length == 0) {
      filters.clear();
      continue;
    }
    FilterOption kept = f;
    kept.reserved = 0;
    if (std::find(filters.begin(), filters.end(), kept) == filters.end()) filters.push_back(kept);
  }
  return filters;
}

void Engine::grant_map(const Context &c, const Mapping &key, Mapping *existing, Output &out) {
  const Options &o = c.req.options;
  PortRange ports;
  if (!port_range(c, key, ports, out)) return;
  std::vector<FilterOption> filters = merged_filters(c, existing);
  if (config_.max_filters != 0 && filters.size() > config_.max_filters) {
    refuse(c, kExcessiveRemotePeers, error_lifetime(kExcessiveRemotePeers),
           std::to_string(filters.size()) + " filters, at most " + std::to_string(config_.max_filters), out);
    return;
  }
  std::optional<Mapping> m = granted(c, key, existing, ports.count, ports.parity, out);
  if (!m) return;
  m->port_set_size = ports.set_size;
  m->port_set_parity = ports.parity;
  m->filters = filters;

  std::vector<OptionOut> options;
  if (o.third_party) options.push_back(third_party_option(*o.third_party));
  if (o.prefer_failure) options.push_back(prefer_failure_option());
  for (const FilterOption &f : o.filters) options.push_back(filter_option(f));
  if (o.description) options.push_back(description_option(*o.description));
  if (o.port_set) {
    uint8_t flags = ports.parity ? uint8_t{1} : uint8_t{0};
    options.push_back(port_set_option(PortSetOption{ports.set_size, key.internal_port, flags}));
  }
  if (o.prefix_length && !knobs_.answer_prefix_length) options.push_back(prefix_length_option(*o.prefix_length));
  add_knob_options(kOpMap, options);
  keep(c, existing, *m, std::move(options), out);
}

// ---- PEER ----

// PEER (RFC 6887 12.3): a mapping for one remote peer, kept by internal
// endpoint and remote endpoint. It shares the external port of other
// mappings of the same internal endpoint.
void Engine::handle_peer(const Context &c, Output &out) {
  if (refused_self_third_party(c, out)) return;
  if (c.req.protocol == 0) {
    refuse(c, kMalformedRequest, error_lifetime(kMalformedRequest), "PEER with protocol 0", out);
    return;
  }
  Mapping key = key_of(c);
  Mapping *existing = find(key);
  if (refused_other_nonce(c, existing, out)) return;
  if (c.req.lifetime == 0)
    delete_peer(c, existing, out);
  else
    grant_peer(c, key, existing, out);
}

void Engine::delete_peer(const Context &c, const Mapping *existing, Output &out) {
  const Request &r = c.req;
  const Options &o = r.options;
  std::vector<OptionOut> options;
  if (o.third_party) options.push_back(third_party_option(*o.third_party));
  if (o.description) options.push_back(description_option(*o.description));
  add_knob_options(kOpPeer, options);
  Answer a = answer_to(c, std::move(options));
  a.external_port = existing ? existing->external_port : r.suggested_external_port;
  a.external_addr = existing ? existing->external_addr : r.suggested_external_addr;
  std::optional<std::vector<uint8_t>> bytes = encode_fitting(c, a, out);
  if (!bytes) return;
  if (existing) {
    mapping_event(c.now, "deleted", *existing, out);
    mappings_.erase(mappings_.begin() + (existing - mappings_.data()));
  }
  answer(c, std::move(*bytes), existing ? std::string() : "no such mapping", out);
}

void Engine::grant_peer(const Context &c, const Mapping &key, Mapping *existing, Output &out) {
  const Options &o = c.req.options;
  std::optional<Mapping> m = granted(c, key, existing, key.internal_port != 0 ? 1 : 0, false, out);
  if (!m) return;
  std::vector<OptionOut> options;
  if (o.third_party) options.push_back(third_party_option(*o.third_party));
  if (o.prefer_failure) options.push_back(prefer_failure_option());
  if (o.description) options.push_back(description_option(*o.description));
  add_knob_options(kOpPeer, options);
  keep(c, existing, *m, std::move(options), out);
}

}  // namespace pcpsim
