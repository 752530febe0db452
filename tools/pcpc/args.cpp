#include "args.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace pcpc {
namespace {

struct ProtoName {
  const char *name;
  uint8_t number;
};
constexpr ProtoName kProtocols[] = {
    {"all", 0}, {"tcp", 6}, {"udp", 17}, {"dccp", 33}, {"sctp", 132}, {"udplite", 136},
};

// The longest description an item holds.
constexpr size_t kMaxDesc = 65535;

constexpr const char *kItemTypes[] = {
    "PCP",   "UPNP",  "IGDPROBE",          "FORW",       "SELF", "HTTPS", "VOIP", "TR069", "ARGO", "VPN",
    "PROXY", "LOCAL", "PROXY-LETSENCRYPT", "LETSENCRYPT"};

bool parse_uint(const std::string &text, unsigned long max, unsigned long *out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool parse_port(const std::string &text, uint16_t *port) {
  unsigned long v;
  if (!parse_uint(text, 65535, &v)) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Splits "ADDR:PORT" / "[V6]:PORT" / "V6" into the address and port texts;
// has_port tells whether a ':' separated a port.
bool split_addr_port(const std::string &text, std::string *addr, std::string *port, bool *has_port) {
  *has_port = false;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *addr = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    *has_port = true;
    *port = rest.substr(1);
    return true;
  }
  size_t first = text.find(':');
  if (first != std::string::npos && text.find(':', first + 1) != std::string::npos) {
    *addr = text;  // a bare IPv6 address: no port
    return true;
  }
  if (first == std::string::npos) {
    *addr = text;
    return true;
  }
  *addr = text.substr(0, first);
  *port = text.substr(first + 1);
  *has_port = true;
  return true;
}

}  // namespace

const char *protocol_name(uint8_t protocol) {
  for (const auto &p : kProtocols)
    if (p.number == protocol) return p.name;
  return nullptr;
}

bool parse_protocol(const std::string &text, uint8_t *protocol) {
  for (const auto &p : kProtocols) {
    if (strcasecmp(text.c_str(), p.name) == 0) {
      *protocol = p.number;
      return true;
    }
  }
  unsigned long v;
  if (!parse_uint(text, 255, &v)) return false;
  *protocol = static_cast<uint8_t>(v);
  return true;
}

bool parse_proto_port(const std::string &text, ProtoPort *out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return parse_protocol(text.substr(0, colon), &out->protocol) && parse_port(text.substr(colon + 1), &out->port);
}

bool parse_addr(const std::string &text, inaddr *out) {
  return !text.empty() && csock_str2inaddr(text.c_str(), out) == 0;
}

bool parse_addr_port(const std::string &text, bool allow_empty, std::optional<inaddr> *addr,
                     std::optional<uint16_t> *port) {
  std::string a, p;
  bool has_port;
  if (!split_addr_port(text, &a, &p, &has_port)) return false;
  if (!has_port && !allow_empty) return false;
  if (!a.empty()) {
    inaddr ia;
    if (!parse_addr(a, &ia)) return false;
    *addr = ia;
  } else if (!allow_empty) {
    return false;
  }
  if (!p.empty()) {
    uint16_t v;
    if (!parse_port(p, &v)) return false;
    *port = v;
  } else if (!allow_empty) {
    return false;
  }
  return addr->has_value() || port->has_value();
}

bool parse_prefix(const std::string &text, inaddr *addr, int *len) {
  // The lengths a prefix mapping can have: IPv4 1 to 31, IPv6 1 to 64.
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  unsigned long v;
  if (!parse_addr(text.substr(0, slash), addr) || !parse_uint(text.substr(slash + 1), 64, &v)) return false;
  if (v == 0 || (addr->family == 2 && v > 31)) return false;
  *len = static_cast<int>(v);
  return true;
}

bool parse_filter(const std::string &text, Filter *out) {
  // ADDR[/LEN][:PORT], IPv6 in brackets when a port follows: [V6]/LEN:PORT.
  std::string addr_text, rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    addr_text = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    bool v6 = colon != std::string::npos && text.find(':', colon + 1) != std::string::npos;
    size_t cut = text.find_first_of(v6 ? "/" : "/:");
    addr_text = text.substr(0, cut);
    rest = cut == std::string::npos ? "" : text.substr(cut);
  }
  if (!parse_addr(addr_text, &out->addr)) return false;
  out->prefixlen = -1;
  out->port = 0;
  if (!rest.empty() && rest[0] == '/') {
    size_t colon = rest.find(':');
    unsigned long v;
    if (!parse_uint(rest.substr(1, colon == std::string::npos ? std::string::npos : colon - 1),
                    out->addr.family == 2 ? 32 : 128, &v))
      return false;
    if (v == 0) return false;  // a filter of everything is no filter
    out->prefixlen = static_cast<int>(v);
    rest = colon == std::string::npos ? "" : rest.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || !parse_port(rest.substr(1), &out->port)) return false;
  }
  return true;
}

bool parse_itemtype(const std::string &text, int *type) {
  for (int i = 0; i < static_cast<int>(sizeof kItemTypes / sizeof kItemTypes[0]); i++) {
    if (strcasecmp(text.c_str(), kItemTypes[i]) == 0) {
      *type = i;
      return true;
    }
  }
  return false;
}

std::string usage(const std::string &topic) {
  static const char *kMain =
      "usage: pcpc COMMAND [options] [arguments]\n"
      "\n"
      "Keep PCP port mappings from the command line.\n"
      "\n"
      "  pcpc map  [options] PROTO:PORT [PROTO:PORT ...]    keep inbound mappings until interrupted\n"
      "  pcpc peer [options] PROTO:PORT REMOTE_ADDR:RPORT   keep an outbound mapping until interrupted\n"
      "  pcpc server                                        print the server list file\n"
      "  pcpc server set ADDR [ADDR]                        write socket-server lines (one per family) and announce\n"
      "  pcpc server netlink ADDR [ADDR]                    write netlink lines and announce\n"
      "  pcpc monitor [--json]                              print every item status record published by any "
      "process\n"
      "  pcpc info [--json] [-w SECS] [PROGRAM|PID]         print the contexts and items of running processes\n"
      "  pcpc dump [-c] [-w SECS]                           make every library thread write its dump file, print "
      "their paths\n"
      "\n"
      "Without -s and without a server list, map and peer use the default router as PCP server.\n"
      "Run 'pcpc map --help' for the options of map and peer, 'pcpc info --help' and 'pcpc dump --help' for theirs.\n";
  static const char *kMapOptions =
      "Options of map and peer:\n"
      "  -s, --server ADDR          use this PCP server (a context of the tool's own) instead of the server list\n"
      "                             (neither: the default router)\n"
      "  -l, --lifetime SECS        wanted lifetime; default: no end\n"
      "  -x, --external [ADDR]:PORT suggested external address and/or port (ADDR alone: ADDR:)\n"
      "  -i, --internal ADDR        internal address; another host's address makes it a THIRD_PARTY mapping\n"
      "  -d, --desc TEXT            description (DESCRIPTION option)\n"
      "  -r, --range COUNT[p]       a port set of COUNT ports starting at PORT, p = parity (map only)\n"
      "  -f, --filter ADDR[/LEN][:PORT]  remote-peer filter, repeatable (map only)\n"
      "  -P, --prefix ADDR/LEN      map a whole internal prefix instead of PROTO:PORT (map only)\n"
      "      --prefer-failure       ask the server to fail rather than assign another port\n"
      "      --type TYPE            item type by name (PCP, UPNP, FORW, ..., LETSENCRYPT)\n"
      "      --max-lifetime SECS    largest lifetime asked for (libpcp_init's argument; default 0 = 600)\n"
      "      --once                 exit 0 when every mapping is active, 1 when one has failed; mappings stay until "
      "they expire\n"
      "      --json                 one JSON object per event and line instead of text\n"
      "  -v, --verbose              library log lines on stderr\n"
      "  -h, --help\n"
      "\n"
      "PROTO is tcp, udp, sctp, dccp, udplite, all, or a number.\n";
  if (topic == "map" || topic == "peer") {
    std::string head = topic == "map" ? "usage: pcpc map [options] PROTO:PORT [PROTO:PORT ...]\n\n"
                                      : "usage: pcpc peer [options] PROTO:PORT REMOTE_ADDR:RPORT\n\n";
    return head + kMapOptions;
  }
  if (topic == "monitor") return "usage: pcpc monitor [--json]\n";
  if (topic == "info" || topic == "dump") return info_dump_usage(topic);
  if (topic == "server")
    return "usage: pcpc server\n       pcpc server set ADDR [ADDR]\n       pcpc server netlink ADDR [ADDR]\n";
  return std::string(kMain) + "\n" + kMapOptions;
}

namespace {

// The options, by the part of a request they set.
enum class Group { kAddress, kLifetime, kItem, kOutput, kHelp };
struct OptDef {
  char shortname;
  const char *longname;
  bool value;
  Group group;
};
constexpr OptDef kOptions[] = {
    {'s', "server", true, Group::kAddress},
    {'x', "external", true, Group::kAddress},
    {'i', "internal", true, Group::kAddress},
    {'f', "filter", true, Group::kAddress},
    {'P', "prefix", true, Group::kAddress},
    {'l', "lifetime", true, Group::kLifetime},
    {0, "max-lifetime", true, Group::kLifetime},
    {'d', "desc", true, Group::kItem},
    {'r', "range", true, Group::kItem},
    {0, "prefer-failure", false, Group::kItem},
    {0, "type", true, Group::kItem},
    {0, "once", false, Group::kOutput},
    {0, "json", false, Group::kOutput},
    {'v', "verbose", false, Group::kOutput},
    {'h', "help", false, Group::kHelp},
};

// The message of a value that does not parse.
bool bad_value(const OptDef &o, const std::string &value, const char *what, std::string *error) {
  *error = "bad " + std::string(what) + " '" + value + "' for --" + o.longname;
  return false;
}

// -s, -x, -i, -f, -P: where the mapping is and whom it serves.
bool apply_address_option(const OptDef &o, const std::string &value, Args *a, std::string *error) {
  const std::string name = o.longname;
  if (name == "server") {
    inaddr ia;
    if (!parse_addr(value, &ia)) return bad_value(o, value, "address", error);
    if (a->server) {  // one context of the tool's own: taking either would hide a mistake
      *error = "option '--server' given twice ('" + value + "' after " + csock_inaddr2str(&*a->server, 0) + ")";
      return false;
    }
    a->server = ia;
  } else if (name == "external") {
    std::optional<inaddr> addr;
    std::optional<uint16_t> port;
    if (!parse_addr_port(value, true, &addr, &port)) return bad_value(o, value, "[ADDR]:PORT", error);
    a->external_addr = addr;
    a->external_port = port;
  } else if (name == "internal") {
    inaddr ia;
    if (!parse_addr(value, &ia)) return bad_value(o, value, "address", error);
    a->internal = ia;
  } else if (name == "filter") {
    Filter f;
    if (!parse_filter(value, &f)) return bad_value(o, value, "ADDR[/LEN][:PORT]", error);
    a->filters.push_back(f);
  } else if (name == "prefix") {
    inaddr ia;
    int len;
    if (!parse_prefix(value, &ia, &len)) return bad_value(o, value, "ADDR/LEN", error);
    a->prefix = ia;
    a->prefixlen = len;
  }
  return true;
}

// -l, --max-lifetime.
bool apply_lifetime_option(const OptDef &o, const std::string &value, Args *a, std::string *error) {
  unsigned long v;
  if (!parse_uint(value, UINT32_MAX, &v)) return bad_value(o, value, "number", error);
  (std::strcmp(o.longname, "lifetime") == 0 ? a->lifetime : a->max_lifetime) = static_cast<uint32_t>(v);
  return true;
}

// -d, -r, --prefer-failure, --type: what the item asks for besides its
// addresses.
bool apply_item_option(const OptDef &o, const std::string &value, Args *a, std::string *error) {
  const std::string name = o.longname;
  if (name == "desc") {
    if (value.size() > kMaxDesc) {
      *error =
          "bad description for --desc: " + std::to_string(value.size()) + " bytes, at most " + std::to_string(kMaxDesc);
      return false;
    }
    a->desc = value;
  } else if (name == "range") {
    std::string count = value;
    if (!count.empty() && (count.back() == 'p' || count.back() == 'P')) {
      a->range_parity = true;
      count.pop_back();
    }
    unsigned long v;
    if (!parse_uint(count, 65535, &v) || v == 0) return bad_value(o, value, "COUNT[p]", error);
    a->range_count = static_cast<uint16_t>(v);
  } else if (name == "prefer-failure") {
    a->prefer_failure = true;
  } else if (name == "type") {
    if (!parse_itemtype(value, &a->itemtype)) return bad_value(o, value, "item type", error);
  }
  return true;
}

// --once, --json, -v: how the tool runs and reports.
void apply_output_option(const OptDef &o, Args *a) {
  const std::string name = o.longname;
  if (name == "once")
    a->once = true;
  else if (name == "json")
    a->json = true;
  else if (name == "verbose")
    a->verbose = true;
}

bool apply_option(const OptDef &o, const std::string &value, Args *a, std::string *error) {
  switch (o.group) {
    case Group::kAddress:
      return apply_address_option(o, value, a, error);
    case Group::kLifetime:
      return apply_lifetime_option(o, value, a, error);
    case Group::kItem:
      return apply_item_option(o, value, a, error);
    case Group::kOutput:
      apply_output_option(o, a);
      return true;
    case Group::kHelp:
      break;
  }
  return true;
}

const char *family_name(int family) {
  return family == 2 ? "IPv4" : "IPv6";
}

bool has_ports(uint8_t protocol) {
  return protocol == 6 || protocol == 17 || protocol == 33 || protocol == 132 || protocol == 136;
}

// Well-formed UTF-8 (RFC 3629): no stray continuation byte, no overlong
// form, no surrogate, nothing above U+10FFFF.
bool valid_utf8(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *end = p + text.size();
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80) continue;
    int more;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int k = 0; k < more; ++k, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = cp << 6 | (*p & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

// What the options of one mapping must agree on: one address family of
// its addresses (remote-peer filters are the server's to judge), a port
// set only where ports exist and fit, a prefix without ports.
bool check_mapping(const Args &a, std::string *error) {
  auto fail = [&](const std::string &msg) {
    *error = msg;
    return false;
  };
  struct Given {
    const char *option;
    const inaddr *addr;
  };
  std::vector<Given> given;
  if (a.server) given.push_back({"--server", &*a.server});
  if (a.internal) given.push_back({"--internal", &*a.internal});
  if (a.prefix) given.push_back({"--prefix", &*a.prefix});
  if (a.external_addr) given.push_back({"--external", &*a.external_addr});
  if (a.remote) given.push_back({"REMOTE_ADDR", &*a.remote});
  for (const auto &g : given) {
    if (g.addr->family != given[0].addr->family) {
      return fail("'" + std::string(g.option) + "' " + csock_inaddr2str(g.addr, 0) + " is " +
                  family_name(g.addr->family) + ", '" + given[0].option + "' is " + family_name(given[0].addr->family));
    }
  }
  for (const auto &m : a.mappings)
    if (m.protocol == 0 && m.port != 0) return fail("'all:" + std::to_string(m.port) + "': protocol all takes port 0");
  if (a.prefer_failure && a.command == Command::kPeer) return fail("option '--prefer-failure' is for map only");
  if (a.prefer_failure && !a.external_addr && !a.external_port)
    return fail("option '--prefer-failure' needs '--external'");
  if (a.desc && !valid_utf8(*a.desc)) return fail("option '--desc' is not valid UTF-8");
  if (a.prefix) {
    if (a.internal) return fail("option '--internal' cannot be used with '--prefix'");
    if (a.range_count) return fail("option '--range' cannot be used with '--prefix'");
    if (a.external_port) return fail("option '--external' of a prefix mapping takes no port");
    return true;
  }
  if (a.range_count) {
    for (const auto &m : a.mappings) {
      const char *name = protocol_name(m.protocol);
      if (!has_ports(m.protocol))
        return fail("option '--range' needs a protocol with ports (tcp, udp, sctp, dccp, udplite), not " +
                    (name ? std::string(name) : "protocol " + std::to_string(m.protocol)));
      if (m.port == 0) return fail("option '--range' needs a PORT other than 0");
      if (m.port + a.range_count - 1 > 65535)
        return fail("option '--range' " + std::to_string(a.range_count) + " runs past port 65535 from " +
                    std::to_string(m.port));
    }
    if (a.external_port && *a.external_port + a.range_count - 1 > 65535)
      return fail("option '--range' " + std::to_string(a.range_count) +
                  " runs past port 65535 from the external port " + std::to_string(*a.external_port));
  }
  // Port 0 of a protocol with ports asks for every port of it: that is a
  // request of protocol all, or a deletion, never a mapping of one protocol.
  for (const auto &m : a.mappings) {
    if (m.port == 0 && has_ports(m.protocol))
      return fail("bad PROTO:PORT '" + std::string(protocol_name(m.protocol)) +
                  ":0': port 0 only with protocol all; give a port from 1 to 65535");
  }
  return true;
}

// The text with every control character as \xHH, so that an error message
// quoting an argument stays one line and writes nothing to the terminal.
std::string escape_controls(const std::string &text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int parse_words(int argc, char **argv, Args *a, std::string *error);

}  // namespace

int parse_args(int argc, char **argv, Args *a, std::string *error) {
  int rc = parse_words(argc, argv, a, error);
  if (rc != 0) *error = escape_controls(*error);
  return rc;
}

namespace {

bool command_of(const std::string &word, Command *command) {
  if (word == "map")
    *command = Command::kMap;
  else if (word == "peer")
    *command = Command::kPeer;
  else if (word == "server")
    *command = Command::kServerShow;
  else if (word == "monitor")
    *command = Command::kMonitor;
  else
    return false;
  return true;
}

// The words after the command: the options applied to `a`, the others
// kept in order.
struct Words {
  int argc;
  char **argv;
  std::string cmd;
  std::vector<std::string> positional;
};

// Where one option word stands in kOptions ("--name[=value]", "-x[value]"),
// with a value written into the word; null for an unknown option.
const OptDef *option_of(const std::string &arg, std::string *value, bool *inline_value) {
  const OptDef *def = nullptr;
  if (arg[1] == '-') {
    std::string name = arg.substr(2);
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      *value = name.substr(eq + 1);
      name = name.substr(0, eq);
      *inline_value = true;
    }
    for (const auto &o : kOptions)
      if (name == o.longname) def = &o;
    return def;
  }
  for (const auto &o : kOptions)
    if (o.shortname == arg[1]) def = &o;
  if (def && arg.size() > 2) {
    *value = arg.substr(2);
    *inline_value = true;
  }
  return def;
}

// Whether the command takes the option: server none, monitor only --json
// and -v, peer no range, filter or prefix.
bool option_allowed(const OptDef &def, const std::string &arg, const Words &w, const Args &a, std::string *error) {
  const std::string n = def.longname;
  bool monitor_ok = n == "json" || n == "verbose";
  if (a.command == Command::kServerShow || (a.command == Command::kMonitor && !monitor_ok)) {
    *error = "option '" + arg + "' is not an option of '" + w.cmd + "'";
    return false;
  }
  if (a.command == Command::kPeer && (n == "range" || n == "filter" || n == "prefix")) {
    *error = "option '" + arg + "' is for map only";
    return false;
  }
  return true;
}

// Reads the options and positional words: 0, 2 on an error, or 1 when an
// option asks for help (a->command is then kHelp).
int read_words(Words &w, Args *a, std::string *error) {
  bool only_positional = false;
  for (int i = 2; i < w.argc; i++) {
    std::string arg = w.argv[i];
    if (only_positional || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
      w.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    const OptDef *def = option_of(arg, &value, &inline_value);
    if (!def) {
      *error = "unknown option '" + arg + "'";
      return 2;
    }
    if (def->group == Group::kHelp) {
      a->help_topic = w.cmd;
      a->command = Command::kHelp;
      return 1;
    }
    if (def->value && !inline_value) {
      if (i + 1 >= w.argc) {
        *error = "option '" + arg + "' needs a value";
        return 2;
      }
      value = w.argv[++i];
    } else if (!def->value && inline_value) {
      *error = "option '" + arg + "' takes no value";
      return 2;
    }
    if (!option_allowed(*def, arg, w, *a, error) || !apply_option(*def, value, a, error)) return 2;
  }
  return 0;
}

bool add_proto_port(const std::string &word, Args *a, std::string *error) {
  ProtoPort pp;
  if (!parse_proto_port(word, &pp)) {
    *error = "bad PROTO:PORT '" + word + "'";
    return false;
  }
  a->mappings.push_back(pp);
  return true;
}

// map PROTO:PORT... (none with --prefix).
int map_words(const std::vector<std::string> &positional, Args *a, std::string *error) {
  if (a->prefix) {
    if (!positional.empty()) {
      *error = "unexpected argument '" + positional[0] + "' with --prefix";
      return 2;
    }
    return check_mapping(*a, error) ? 0 : 2;
  }
  if (positional.empty()) {
    *error = "missing PROTO:PORT";
    return 2;
  }
  for (const auto &p : positional)
    if (!add_proto_port(p, a, error)) return 2;
  return check_mapping(*a, error) ? 0 : 2;
}

// peer PROTO:PORT REMOTE_ADDR:RPORT.
int peer_words(const std::vector<std::string> &positional, Args *a, std::string *error) {
  if (positional.size() != 2) {
    *error =
        positional.size() < 2 ? "missing PROTO:PORT REMOTE_ADDR:RPORT" : "unexpected argument '" + positional[2] + "'";
    return 2;
  }
  if (!add_proto_port(positional[0], a, error)) return 2;
  std::optional<inaddr> raddr;
  std::optional<uint16_t> rport;
  if (!parse_addr_port(positional[1], false, &raddr, &rport)) {
    *error = "bad REMOTE_ADDR:RPORT '" + positional[1] + "'";
    return 2;
  }
  a->remote = raddr;
  a->rport = *rport;
  return check_mapping(*a, error) ? 0 : 2;
}

// server, server set ADDR [ADDR], server netlink ADDR [ADDR]: at most one
// address of each family.
int server_words(const std::vector<std::string> &positional, Args *a, std::string *error) {
  if (positional.empty()) return 0;
  if (positional[0] == "set")
    a->command = Command::kServerSet;
  else if (positional[0] == "netlink")
    a->command = Command::kServerNetlink;
  else {
    *error = "unknown server command '" + positional[0] + "'";
    return 2;
  }
  if (positional.size() < 2 || positional.size() > 3) {
    *error = positional.size() < 2 ? "missing ADDR" : "unexpected argument '" + positional[3] + "'";
    return 2;
  }
  for (size_t k = 1; k < positional.size(); k++) {
    inaddr ia;
    if (!parse_addr(positional[k], &ia)) {
      *error = "bad address '" + positional[k] + "'";
      return 2;
    }
    for (const auto &s : a->servers)
      if (s.family == ia.family) {
        *error = "two addresses of one family: '" + positional[k] + "'";
        return 2;
      }
    a->servers.push_back(ia);
  }
  return 0;
}

int parse_words(int argc, char **argv, Args *a, std::string *error) {
  *a = Args{};
  if (argc < 2) {
    *error = "missing command (map, peer, server, monitor, info, dump); try 'pcpc --help'";
    return 2;
  }
  Words w{argc, argv, argv[1], {}};
  if (w.cmd == "-h" || w.cmd == "--help" || w.cmd == "help") {
    a->command = Command::kHelp;
    return 0;
  }
  if (w.cmd == "info" || w.cmd == "dump") return parse_info_dump_args(argc, argv, a, error);
  if (!command_of(w.cmd, &a->command)) {
    *error = "unknown command '" + w.cmd + "'; try 'pcpc --help'";
    return 2;
  }
  int rc = read_words(w, a, error);
  if (rc != 0) return rc == 1 ? 0 : rc;
  switch (a->command) {
    case Command::kMap:
      return map_words(w.positional, a, error);
    case Command::kPeer:
      return peer_words(w.positional, a, error);
    case Command::kServerShow:
      return server_words(w.positional, a, error);
    case Command::kMonitor:
      if (!w.positional.empty()) {
        *error = "unexpected argument '" + w.positional[0] + "'";
        return 2;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

}  // namespace pcpc
