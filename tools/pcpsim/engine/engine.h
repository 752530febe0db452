// The PCP server of pcpsim without any IO: it takes a datagram, where it
// came from and the current time, and returns the datagrams to send and
// events to log. Time is injected, so tests can run it on any clock.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "addr.h"
#include "pcp_encode.h"
#include "pcp_parse.h"
#include "pcp_types.h"

namespace pcpsim {

// A point of a monotonic clock: whole seconds and the milliseconds of the
// current second. The epoch counts whole seconds, like the client's clock.
struct Time {
  uint64_t sec = 0;
  uint32_t ms = 0;  // 0 to 999
  static Time from_ms(uint64_t total) { return {total / 1000, static_cast<uint32_t>(total % 1000)}; }
  uint64_t total_ms() const { return sec * 1000 + ms; }
};

// Settings fixed for the life of the engine.
struct Config {
  Addr external_v4 = v4_mapped(203, 0, 113, 1);                                     // assigned to IPv4 mappings
  Addr external_v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 2001:db8::1
  // First external port tried when a request suggests none; 0: the
  // internal port. A taken port walks up from there.
  uint16_t port_base = 0;
  // More FILTERs than this on one mapping: EXCESSIVE_REMOTE_PEERS; 0: no limit.
  uint32_t max_filters = 0;
  // Largest port set granted; 0: the size asked for.
  uint16_t max_port_set = 0;
  // Mappings held at most; a request for one more gets NO_RESOURCES.
  size_t max_mappings = 10000;
  // Unsolicited ANNOUNCE destinations (RFC 6887 14.1.3).
  std::vector<Endpoint> announce_groups = {
      Endpoint{v4_mapped(224, 0, 0, 1), kAnnouncePort, 0},
      Endpoint{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kAnnouncePort, 0}};
  // Clients remembered for unicast ANNOUNCE messages.
  size_t max_known_clients = 64;
  uint64_t seed = 1;  // for the drop fraction
  // The epoch at start (as if the server had been up that long); a
  // restart begins again at 0, so a client sees it at once.
  uint32_t epoch_start = 0;
};

// Behaviour that tests, the demo and the control interface change at run
// time.
struct Knobs {
  uint32_t min_lifetime = 120;
  uint32_t max_lifetime = 86400;
  uint32_t drop_next = 0;      // drop this many of the next requests
  double drop_fraction = 0.0;  // drop each request with this probability
  // Answer MAP and PEER requests with this result code instead of
  // processing them; forced_count: how many more (0: every one).
  std::optional<uint8_t> forced_result;
  uint32_t forced_count = 0;
  // Lifetime of every error answer; none: 30 s for short-lifetime errors,
  // 1800 s for the others.
  std::optional<uint32_t> error_lifetime;
  std::optional<uint8_t> answer_prefix_length;  // option 100 in every MAP answer
  bool answer_proxy_error_ignored = false;      // option 101 in MAP and PEER answers
  std::optional<uint16_t> answer_ifacenr;       // option 102 in MAP and PEER answers
  bool address_check = true;                    // ADDRESS_MISMATCH when the client address is not the source
  bool multicast_announce = true;               // ANNOUNCE to the groups of Config
  bool unicast_announce = true;                 // ANNOUNCE to every known client
};

// A mapping held by the server.
struct Mapping {
  uint8_t opcode = kOpMap;  // MAP or PEER
  Nonce nonce{};
  Addr internal_addr{};
  uint8_t protocol = 0;
  uint16_t internal_port = 0;
  uint8_t prefix_length = 0;  // option 100; 0: a single address
  Addr remote_addr{};         // PEER
  uint16_t remote_port = 0;   // PEER
  Addr external_addr{};
  uint16_t external_port = 0;
  uint16_t port_count = 0;       // external ports held from external_port; 0: none
  uint16_t port_set_size = 0;    // granted PORT_SET size; 0: no port set
  bool port_set_parity = false;  // parity kept for the set
  std::vector<FilterOption> filters;
  std::optional<std::string> description;
  bool third_party = false;
  uint32_t lifetime = 0;  // last granted
  uint64_t expires = 0;   // Time::sec when it ends
  Endpoint client;        // where the last request came from
};

struct Datagram {
  Endpoint to;
  // Local endpoint to send from; empty (port 0) for a multicast group: every
  // socket of the group's family sends it.
  Endpoint from;
  std::vector<uint8_t> bytes;
};

enum class EventKind {
  kRequest,   // a datagram arrived (datagram: its bytes)
  kAnswer,    // an answer to a request (datagram: the answer)
  kDrop,      // a request was not answered (text: why)
  kAnnounce,  // an unsolicited ANNOUNCE (datagram: it)
  kRestart,   // the server forgot everything
  kMapping,   // a mapping was created, renewed, deleted or expired (text: which)
  kNote,      // anything else (text)
};

struct Event {
  EventKind kind = EventKind::kNote;
  Time time;
  Endpoint peer;  // source of a request, destination of an answer
  std::vector<uint8_t> datagram;
  std::string text;
  std::optional<Mapping> mapping;
};

struct Output {
  std::vector<Datagram> sends;
  std::vector<Event> events;
  void append(Output &&other);
};

struct Stats {
  uint64_t requests = 0;
  uint64_t answers = 0;
  uint64_t drops = 0;
  uint64_t errors = 0;  // answers with a result code other than SUCCESS
};

class Engine {
 public:
  Engine(Config config, Time now);

  // A datagram from `from` that arrived at the local endpoint `local`.
  Output receive(std::span<const uint8_t> datagram, const Endpoint &from, const Endpoint &local, Time now);
  // An unsolicited ANNOUNCE with the current epoch.
  Output announce(Time now);
  // Forgets every mapping, starts the epoch at 0 and announces it.
  Output restart(Time now);
  // Ends the mappings whose lifetime is over.
  Output tick(Time now);

  Knobs &knobs() { return knobs_; }
  const Knobs &knobs() const { return knobs_; }
  const Config &config() const { return config_; }
  const std::vector<Mapping> &mappings() const { return mappings_; }
  const Stats &stats() const { return stats_; }
  // "Epoch Time": seconds since the server started or restarted.
  uint32_t epoch(Time now) const;
  // Lifetime granted for a requested lifetime (not 0).
  uint32_t grant(uint32_t requested) const;

 private:
  struct Context;
  void expire(Time now, Output &out);
  void remember_client(const Endpoint &client, const Endpoint &local);
  void answer(const Context &c, std::vector<uint8_t> bytes, std::string why, Output &out);
  // An error answer: the request copied with the result code (RFC 6887 7.3).
  void refuse(const Context &c, uint8_t result, uint32_t lifetime, std::string why, Output &out);
  // An ANNOUNCE answer with the epoch at `now`.
  std::vector<uint8_t> announce_bytes(Time now) const;
  // The answer to a MAP or PEER request: its fields echoed, the epoch and
  // `options`; lifetime and external endpoint are the caller's.
  Answer answer_to(const Context &c, std::vector<OptionOut> options) const;
  // The bytes of `a`, or none when they would exceed a message: the
  // request is then refused with NO_RESOURCES.
  std::optional<std::vector<uint8_t>> encode_fitting(const Context &c, const Answer &a, Output &out);
  // Each true when it refused the request.
  bool refused_self_third_party(const Context &c, Output &out);
  bool refused_other_nonce(const Context &c, const Mapping *existing, Output &out);
  // What a MAP or PEER request is kept by.
  Mapping key_of(const Context &c) const;
  // The mapping a request is granted (`count` external ports), or none
  // when it was refused (table full, no external address or port).
  std::optional<Mapping> granted(const Context &c, const Mapping &key, const Mapping *existing, uint16_t count,
                                 bool parity, Output &out);
  // Stores a granted mapping (as new, renewed or changed) and answers it.
  void keep(const Context &c, Mapping *existing, const Mapping &m, std::vector<OptionOut> options, Output &out);

  void handle_map(const Context &c, Output &out);
  void delete_maps(const Context &c, const Mapping &key, Output &out);
  void grant_map(const Context &c, const Mapping &key, Mapping *existing, Output &out);
  struct PortRange {
    uint16_t count = 0;     // external ports held
    uint16_t set_size = 0;  // granted PORT_SET size; 0: no port set
    bool parity = false;
  };
  // The ports a MAP request asks for; false when its PORT_SET was refused.
  bool port_range(const Context &c, const Mapping &key, PortRange &ports, Output &out);
  std::vector<FilterOption> merged_filters(const Context &c, const Mapping *existing) const;

  void handle_peer(const Context &c, Output &out);
  void delete_peer(const Context &c, const Mapping *existing, Output &out);
  void grant_peer(const Context &c, const Mapping &key, Mapping *existing, Output &out);
  // Options 100, 101 and 102 as the knobs ask.
  void add_knob_options(uint8_t opcode, std::vector<OptionOut> &options) const;
  // External address and port for `m` (its internal endpoint set), or the
  // error code; `existing` is the mapping being renewed, if any.
  struct Assignment {
    uint8_t result = kSuccess;
    std::string why;
    Addr addr{};
    uint16_t port = 0;
  };
  Assignment assign_external(const Context &c, const Mapping &m, const Mapping *existing, uint16_t count,
                             bool parity) const;
  Mapping *find(const Mapping &key);
  // True when another mapping of another internal endpoint holds one of
  // the `count` ports from `first`; `end` is then the last port it holds.
  bool taken(const Mapping &m, const Addr &ext, uint32_t first, uint32_t count, uint32_t &end) const;
  std::optional<uint16_t> walk(const Mapping &m, const Addr &ext, uint32_t start, uint16_t count,
                               std::optional<uint32_t> parity) const;
  void mapping_event(Time now, std::string action, const Mapping &m, Output &out) const;

  Config config_;
  Knobs knobs_;
  Time start_;
  uint32_t epoch_base_ = 0;  // the epoch at start_
  std::vector<Mapping> mappings_;
  struct KnownClient {
    Endpoint client;
    Endpoint local;
  };
  std::vector<KnownClient> known_clients_;
  std::mt19937_64 rng_;
  Stats stats_;
};

}  // namespace pcpsim
