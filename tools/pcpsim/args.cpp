#include "args.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "engine/control.h"

namespace pcpsim {

namespace {

constexpr std::string_view kUsage =
    "Usage: pcpsim [options]\n"
    "A small PCP server (RFC 6887 version 2, with DESCRIPTION of RFC 7220 and\n"
    "PORT_SET of RFC 7753) for tests and for trying the library without a router.\n"
    "It answers ANNOUNCE, MAP and PEER and prints one line per request, answer and\n"
    "mapping change on standard output.\n"
    "\n"
    "Options:\n"
    "  -l, --listen ADDR          listen on ADDR, IPv4 or IPv6 (fe80::1%eth0 for a\n"
    "                             link-local address); repeatable; default 127.0.0.1\n"
    "  -p, --port PORT            server port (default 5351)\n"
    "  -e, --external ADDR        external address to assign, one per family\n"
    "                             (defaults 203.0.113.1 and 2001:db8::1)\n"
    "      --port-base PORT       first external port tried when a request suggests\n"
    "                             none (default: the internal port); a taken port\n"
    "                             walks up to the next free one\n"
    "      --min-lifetime SECS    shortest lifetime granted (default 120)\n"
    "      --max-lifetime SECS    longest lifetime granted (default 86400)\n"
    "      --lifetime SECS        grant exactly SECS seconds (both of the above)\n"
    "      --drop N               drop the first N requests\n"
    "      --drop-fraction P      drop each request with probability P (0 to 1)\n"
    "      --seed N               seed of the random drops (default 1)\n"
    "      --result CODE          answer every MAP and PEER request with result CODE\n"
    "                             (a number or a name such as NO_RESOURCES)\n"
    "      --result-once CODE     answer only the first MAP or PEER request with CODE\n"
    "      --error-lifetime SECS  lifetime of every error answer (default 30 s for\n"
    "                             short-lifetime errors, 1800 s for the others)\n"
    "      --epoch SECS           epoch at start (default 0); a restart begins at 0\n"
    "      --prefixlen N          option 100 with prefix length N (0 to 128) in every\n"
    "                             MAP answer\n"
    "      --proxy-error-ignored  option 101 in every MAP and PEER answer\n"
    "      --ifacenr N            option 102 with interface number N in every MAP and\n"
    "                             PEER answer\n"
    "      --max-filters N        refuse more than N filters on a mapping with\n"
    "                             EXCESSIVE_REMOTE_PEERS (default: no limit)\n"
    "      --max-port-set N       grant at most N ports of a PORT_SET (default: as asked)\n"
    "      --max-mappings N       mappings held at most; more get NO_RESOURCES\n"
    "                             (default 10000)\n"
    "      --no-address-check     accept a client address other than the source\n"
    "                             (no ADDRESS_MISMATCH)\n"
    "      --announce-port PORT   port of unsolicited ANNOUNCE messages (default 5350)\n"
    "      --no-multicast         no ANNOUNCE to 224.0.0.1 / ff02::1\n"
    "      --mcast-if IFNAME      interface for the multicast ANNOUNCE\n"
    "      --no-unicast-announce  no ANNOUNCE to the clients heard from before\n"
    "      --control PATH         control socket (Unix stream) at PATH: one command\n"
    "                             per line, each answered with lines ending in a line\n"
    "                             that starts with \"ok\" or \"error:\"\n"
    "      --stdin                read control commands from standard input (replies\n"
    "                             on standard error)\n"
    "      --pid-file PATH        write the process id to PATH\n"
    "      --json                 one JSON object per line instead of text\n"
    "  -h, --help                 this text\n"
    "\n"
    "Unsolicited ANNOUNCE (epoch 0) goes out at start and after each restart: to\n"
    "224.0.0.1 and ff02::1 on the announce port (a failure is logged, not fatal),\n"
    "and to every client heard from before, at the port it sent from.\n"
    "\n"
    "Signals: SIGUSR1 restarts (forgets every mapping, epoch back to 0, ANNOUNCE);\n"
    "SIGUSR2 sends an ANNOUNCE now; SIGINT and SIGTERM stop pcpsim (exit 0).\n"
    "\n"
    "Control commands (control socket and --stdin):\n";

bool uint_arg(std::string_view s, uint64_t max, uint64_t &out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

// A numeric IPv4 or IPv6 address in its full form (inet_pton: no "1.2.3"
// or "0x7f.1" shorthand, no host names), IPv6 with an optional "%zone".
bool listen_address(const std::string &text) {
  std::string addr = text;
  if (size_t pct = text.find('%'); pct != std::string::npos) {
    if (pct + 1 == text.size()) return false;
    addr = text.substr(0, pct);
    if (addr.find(':') == std::string::npos) return false;  // a zone only for IPv6
  }
  std::optional<Addr> a = parse_addr(addr);
  return a.has_value();
}

bool is_flag(std::string_view name) {
  for (std::string_view f : {"--proxy-error-ignored", "--no-address-check", "--no-multicast", "--no-unicast-announce",
                             "--stdin", "--json", "--help"})
    if (name == f) return true;
  return false;
}

}  // namespace

std::string usage() {
  return std::string(kUsage) + std::string(control_help());
}

ArgsResult parse_args(const std::vector<std::string> &argv) {
  ArgsResult res;
  Args &a = res.args;
  std::optional<uint16_t> announce_port;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string name = argv[i];
    std::optional<std::string> inline_value;
    if (name.rfind("--", 0) == 0) {
      if (size_t eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
    }
    auto fail = [&](const std::string &why) {
      res.ok = false;
      res.error = name + ": " + why;
      return res;
    };
    auto flag = [&]() { return !inline_value; };
    std::string value;
    auto take = [&]() {
      if (inline_value) {
        value = *inline_value;
        return true;
      }
      if (i + 1 >= argv.size()) return false;
      value = argv[++i];
      return true;
    };
    auto number = [&](uint64_t min, uint64_t max, uint64_t &out) {
      return take() && uint_arg(value, max, out) && out >= min;
    };
    uint64_t n = 0;

    if (name == "-h" || name == "--help") {
      a.help = true;
    } else if (name == "-l" || name == "--listen") {
      if (!take() || value.empty()) return fail("needs an address");
      if (!listen_address(value)) return fail("not a numeric IPv4 or IPv6 address: " + value);
      a.listen.push_back(value);
    } else if (name == "-p" || name == "--port") {
      if (!number(1, 65535, n)) return fail("needs a port number from 1 to 65535");
      a.port = static_cast<uint16_t>(n);
    } else if (name == "-e" || name == "--external") {
      if (!take()) return fail("needs an address");
      std::optional<Addr> addr = parse_addr(value);
      if (!addr || is_unspecified(*addr)) return fail("not a usable IPv4 or IPv6 address: " + value);
      if (is_v4_mapped(*addr))
        a.config.external_v4 = *addr;
      else
        a.config.external_v6 = *addr;
    } else if (name == "--port-base") {
      if (!number(1, 65535, n)) return fail("needs a port number from 1 to 65535");
      a.config.port_base = static_cast<uint16_t>(n);
    } else if (name == "--min-lifetime") {
      if (!number(1, UINT32_MAX, n)) return fail("needs a number of seconds above 0");
      a.knobs.min_lifetime = static_cast<uint32_t>(n);
    } else if (name == "--max-lifetime") {
      if (!number(1, UINT32_MAX, n)) return fail("needs a number of seconds above 0");
      a.knobs.max_lifetime = static_cast<uint32_t>(n);
    } else if (name == "--lifetime") {
      if (!number(1, UINT32_MAX, n)) return fail("needs a number of seconds above 0");
      a.knobs.min_lifetime = a.knobs.max_lifetime = static_cast<uint32_t>(n);
    } else if (name == "--drop") {
      if (!number(0, UINT32_MAX, n)) return fail("needs a count");
      a.knobs.drop_next = static_cast<uint32_t>(n);
    } else if (name == "--drop-fraction") {
      char *end = nullptr;
      if (!take()) return fail("needs a number from 0 to 1");
      double p = std::strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size() || !(p >= 0.0 && p <= 1.0))
        return fail("needs a number from 0 to 1");
      a.knobs.drop_fraction = p;
    } else if (name == "--seed") {
      if (!number(0, UINT64_MAX, n)) return fail("needs a number");
      a.config.seed = n;
    } else if (name == "--result" || name == "--result-once") {
      if (!take()) return fail("needs a result code");
      std::optional<uint8_t> code = parse_result_code(value);
      if (!code || *code == kSuccess) return fail("not an error result code: " + value);
      a.knobs.forced_result = code;
      a.knobs.forced_count = name == "--result-once" ? 1 : 0;
    } else if (name == "--error-lifetime") {
      if (!number(0, UINT32_MAX, n)) return fail("needs a number of seconds");
      a.knobs.error_lifetime = static_cast<uint32_t>(n);
    } else if (name == "--epoch") {
      if (!number(0, UINT32_MAX, n)) return fail("needs a number of seconds");
      a.config.epoch_start = static_cast<uint32_t>(n);
    } else if (name == "--prefixlen") {
      if (!number(0, 128, n)) return fail("needs a prefix length from 0 to 128");
      a.knobs.answer_prefix_length = static_cast<uint8_t>(n);
    } else if (name == "--proxy-error-ignored" && flag()) {
      a.knobs.answer_proxy_error_ignored = true;
    } else if (name == "--ifacenr") {
      if (!number(0, 65535, n)) return fail("needs an interface number from 0 to 65535");
      a.knobs.answer_ifacenr = static_cast<uint16_t>(n);
    } else if (name == "--max-filters") {
      if (!number(0, UINT32_MAX, n)) return fail("needs a count");
      a.config.max_filters = static_cast<uint32_t>(n);
    } else if (name == "--max-port-set") {
      if (!number(0, 65535, n)) return fail("needs a count from 0 to 65535");
      a.config.max_port_set = static_cast<uint16_t>(n);
    } else if (name == "--max-mappings") {
      if (!number(1, UINT32_MAX, n)) return fail("needs a count above 0");
      a.config.max_mappings = static_cast<size_t>(n);
    } else if (name == "--no-address-check" && flag()) {
      a.knobs.address_check = false;
    } else if (name == "--announce-port") {
      if (!number(1, 65535, n)) return fail("needs a port number from 1 to 65535");
      announce_port = static_cast<uint16_t>(n);
    } else if (name == "--no-multicast" && flag()) {
      a.knobs.multicast_announce = false;
    } else if (name == "--mcast-if") {
      if (!take() || value.empty()) return fail("needs an interface name");
      a.mcast_if = value;
    } else if (name == "--no-unicast-announce" && flag()) {
      a.knobs.unicast_announce = false;
    } else if (name == "--control") {
      if (!take() || value.empty()) return fail("needs a path");
      a.control_path = value;
    } else if (name == "--stdin" && flag()) {
      a.read_stdin = true;
    } else if (name == "--pid-file") {
      if (!take() || value.empty()) return fail("needs a path");
      a.pid_file = value;
    } else if (name == "--json" && flag()) {
      a.json = true;
    } else if (inline_value && is_flag(name)) {
      return fail("takes no value");
    } else {
      return fail("unknown option (see pcpsim --help)");
    }
  }
  if (a.knobs.min_lifetime > a.knobs.max_lifetime) {
    res.error = "--min-lifetime: above --max-lifetime";
    return res;
  }
  if (a.listen.empty()) a.listen.push_back("127.0.0.1");
  if (announce_port)
    for (Endpoint &g : a.config.announce_groups) g.port = *announce_port;
  res.ok = true;
  return res;
}

}  // namespace pcpsim
