// natsim's mapping table without any IO: it takes a received netlink
// datagram, the port it came from and the current time, and returns the
// datagrams to send and the events to log. Time is injected, so tests run
// it on any clock. Every change of the MAP mappings goes through the
// rule installer before it is answered: a mapping whose rules cannot be
// installed is not granted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "nlmsg.h"
#include "pcpsim/engine/engine.h"

namespace natsim {

using pcpsim::Time;

struct Config {
  Addr external_v4 = pcpsim::v4_mapped(203, 0, 113, 1);
  Addr external_v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // First external port tried when a request suggests none; 0: the
  // internal port. A taken port walks up from there, wrapping to 1024.
  uint16_t port_base = 0;
  uint32_t max_filters = 16;   // more: EXCESSIVE_REMOTE_PEERS
  uint16_t max_port_set = 64;  // larger sets are granted this many ports
  size_t max_mappings = 1000;  // more: NO_RESOURCES
  uint64_t seed = 1;           // for the drop fraction
};

struct Knobs {
  uint32_t min_lifetime = 120;
  uint32_t max_lifetime = 86400;
  uint32_t drop_next = 0;
  double drop_fraction = 0.0;
  std::optional<uint8_t> forced_result;    // answer MAP and PEER with this code
  uint32_t forced_count = 0;               // how many more (0: every one)
  bool proxy_error_ignored = false;        // attribute 24 in MAP and PEER replies
  std::optional<uint16_t> ifacenr;         // attribute 12 in MAP and PEER replies
  std::optional<uint32_t> error_lifetime;  // lifetime of error replies (default: 30 s short, 1800 s long)
};

struct Mapping {
  uint8_t command = kCmdMap;  // kCmdMap or kCmdPeer
  Nonce nonce{};
  Addr internal_addr{};
  uint8_t protocol = 0;
  uint16_t internal_port = 0;
  uint8_t prefix_length = 0;  // 0: one address
  Addr remote_addr{};         // PEER
  uint16_t remote_port = 0;   // PEER
  Addr external_addr{};
  uint16_t external_port = 0;
  uint16_t port_count = 0;          // external ports held from external_port
  std::optional<PortSet> port_set;  // as granted
  std::vector<Filter> filters;
  std::optional<std::string> description;
  bool third_party = false;
  uint32_t lifetime = 0;
  uint64_t expires = 0;  // Time::sec when it ends
  uint32_t client = 0;   // netlink port of the last request
  bool operator==(const Mapping &) const = default;
};

// Installs the rules of exactly these MAP mappings (all of them, each
// time); false with a reason when it could not.
using Installer = std::function<bool(const std::vector<Mapping> &maps, std::string &error)>;

struct Send {
  bool multicast = false;  // to the group kGroupId
  uint32_t to = 0;         // netlink port otherwise
  std::vector<uint8_t> bytes;
};

enum class EventKind {
  kRequest,   // a command arrived (request)
  kReply,     // a reply to a command (reply)
  kLookup,    // a family lookup (text: the name; ok: answered)
  kRefused,   // a netlink error answer (text: why, error)
  kDrop,      // a command left unanswered (text: why)
  kAnnounce,  // an announcement to the group (reply holds epoch and address)
  kRestart,   // the table forgotten (text)
  kMapping,   // a mapping created, renewed, changed, deleted or expired (text: which)
  kRules,     // the rules installed (number), or their failure (text)
  kNote,
};

struct Event {
  EventKind kind = EventKind::kNote;
  Time time;
  uint32_t port = 0;
  std::string text;
  std::optional<Request> request;
  std::optional<Reply> reply;
  std::optional<Mapping> mapping;
  int error = 0;
  size_t number = 0;
  bool ok = true;
};

inline Event make_event(EventKind kind, Time time, uint32_t port = 0, std::string text = {}) {
  Event e;
  e.kind = kind;
  e.time = time;
  e.port = port;
  e.text = std::move(text);
  return e;
}

struct Output {
  std::vector<Send> sends;
  std::vector<Event> events;
  void append(Output &&other);
};

struct Stats {
  uint64_t requests = 0;
  uint64_t replies = 0;
  uint64_t errors = 0;  // replies with a result other than SUCCESS
  uint64_t drops = 0;
  uint64_t refused = 0;  // netlink error answers
};

class Table {
 public:
  Table(Config config, Time now, Installer installer = {});

  // A datagram from the netlink port `from`. A sender that may not change
  // mappings (`may_change` false: another user while rules are
  // programmed) gets EPERM for every command; lookups are answered.
  Output receive(std::span<const uint8_t> datagram, uint32_t from, Time now, bool may_change = true);
  // Announcements of the current epoch for both families.
  Output announce(Time now);
  // Forgets every mapping (and its rules), starts the epoch at 0, announces.
  Output restart(Time now);
  // Ends the mappings whose lifetime is over.
  Output tick(Time now);

  Knobs &knobs() { return knobs_; }
  const Config &config() const { return config_; }
  const std::vector<Mapping> &mappings() const { return mappings_; }
  // The MAP mappings whose rules are installed.
  std::vector<Mapping> map_mappings() const;
  const Stats &stats() const { return stats_; }
  uint32_t epoch(Time now) const;
  uint32_t grant(uint32_t requested) const;

 private:
  void handle(const Message &m, uint32_t from, Time now, bool may_change, Output &out);
  void command(const Request &r, uint32_t from, Time now, Output &out);
  void expire(Time now, Output &out);
  bool install(Time now, Output &out);
  void reply(const Request &r, Reply rep, uint32_t from, Time now, Output &out);
  void refuse_pcp(const Request &r, uint8_t result, uint32_t lifetime, const std::string &why, uint32_t from, Time now,
                  Output &out);
  Reply base_reply(const Request &r, Time now) const;
  Mapping *find(const Mapping &key);
  bool port_taken(const Mapping &m, uint32_t first, uint32_t count) const;
  std::optional<uint16_t> walk(const Mapping &m, uint32_t start, uint16_t count, std::optional<uint32_t> parity) const;
  void mapping_event(Time now, const std::string &action, const Mapping &m, Output &out) const;

  Config config_;
  Knobs knobs_;
  Time start_;
  Installer installer_;
  std::vector<Mapping> mappings_;
  std::vector<Mapping> installed_;  // the MAP mappings the rules were last made of
  std::mt19937_64 rng_;
  Stats stats_;
};

}  // namespace natsim
