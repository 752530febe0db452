// Command line of pcpc.
#pragma once

#include <zvrt/addr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pcpc {

enum class Command { kNone, kMap, kPeer, kServerShow, kServerSet, kServerNetlink, kMonitor, kInfo, kDump, kHelp };

// PROTO:PORT of a mapping.
struct ProtoPort {
  uint8_t protocol = 0;  // IP protocol number; 0 = all
  uint16_t port = 0;
};

// ADDR[/LEN][:PORT] of a remote-peer filter.
struct Filter {
  inaddr addr{};
  int prefixlen = -1;  // -1: the whole address
  uint16_t port = 0;
};

struct Args {
  Command command = Command::kNone;
  std::vector<ProtoPort> mappings;  // map: one or more; peer: exactly one
  std::optional<inaddr> remote;     // peer: REMOTE_ADDR
  uint16_t rport = 0;
  std::vector<inaddr> servers;  // server set / server netlink

  std::optional<inaddr> server;  // -s
  uint32_t lifetime = 0;         // -l; 0 = no end
  std::optional<inaddr> external_addr;
  std::optional<uint16_t> external_port;  // -x
  std::optional<inaddr> internal;         // -i
  std::optional<std::string> desc;        // -d
  uint16_t range_count = 0;               // -r COUNT
  bool range_parity = false;              // -r COUNTp
  std::vector<Filter> filters;            // -f
  std::optional<inaddr> prefix;           // -P ADDR/LEN
  int prefixlen = 0;
  bool prefer_failure = false;
  int itemtype = 0;           // --type
  uint32_t max_lifetime = 0;  // --max-lifetime
  bool once = false;
  bool json = false;
  bool verbose = false;
  std::string help_topic;  // "", "map", "peer", ...

  std::string target;     // info: PROGRAM or PID; "" = every process
  bool contents = false;  // dump -c
  int wait_secs = 2;      // info, dump: -w
};

// Parses argv. Returns 0 on success, 2 for bad arguments (error holds a
// one-line message naming the argument).
int parse_args(int argc, char **argv, Args *out, std::string *error);

// The arguments of info and dump (argv[1] is the command), as parse_args.
int parse_info_dump_args(int argc, char **argv, Args *out, std::string *error);
std::string info_dump_usage(const std::string &topic);

// The usage text of a topic ("" = everything).
std::string usage(const std::string &topic);

// Parsers of the pieces, exposed for tests. Each returns false on a bad
// text.
bool parse_protocol(const std::string &text, uint8_t *protocol);
bool parse_proto_port(const std::string &text, ProtoPort *out);
bool parse_addr(const std::string &text, inaddr *out);
// "ADDR:PORT", "[V6]:PORT"; with allow_empty, either side may be empty
// ("ADDR:", ":PORT", "ADDR" alone = "ADDR:").
bool parse_addr_port(const std::string &text, bool allow_empty, std::optional<inaddr> *addr,
                     std::optional<uint16_t> *port);
bool parse_filter(const std::string &text, Filter *out);
bool parse_prefix(const std::string &text, inaddr *addr, int *len);
bool parse_itemtype(const std::string &text, int *type);
const char *protocol_name(uint8_t protocol);

}  // namespace pcpc
