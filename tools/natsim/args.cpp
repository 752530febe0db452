#include "args.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "engine/control.h"
#include "engine/nft_rules.h"
#include "pcpsim/engine/pcp_types.h"

namespace natsim {

namespace {

constexpr std::string_view kUsage =
    "Usage: natsim [options]\n"
    "The router's NAT for the library's netlink transport, in user space: it\n"
    "answers the generic-netlink family \"pcp\" (group \"pcpannounce\") over\n"
    "NETLINK_USERSOCK, one natsim per network namespace, keeps a table of\n"
    "mappings with their lifetimes and, with --nft, a DNAT rule in nftables for\n"
    "every MAP mapping. One line per command, reply and mapping change on\n"
    "standard output.\n"
    "\n"
    "Clients find it with ZVRT_GENETLINK_STANDIN set (empty for the default\n"
    "port, else the port given with --port).\n"
    "\n"
    "Options:\n"
    "  -p, --port PORT            netlink port to bind (decimal or 0x...; default\n"
    "                             0x7a760001)\n"
    "  -e, --external ADDR        external address, one per family (defaults\n"
    "                             203.0.113.1 and 2001:db8::1)\n"
    "      --port-base PORT       first external port tried when a command suggests\n"
    "                             none (default: the internal port)\n"
    "      --min-lifetime SECS    shortest lifetime granted (default 120)\n"
    "      --max-lifetime SECS    longest lifetime granted (default 86400)\n"
    "      --lifetime SECS        grant exactly SECS seconds\n"
    "      --drop N               leave the first N commands unanswered\n"
    "      --drop-fraction P      leave each command unanswered with probability P\n"
    "      --seed N               seed of the random drops (default 1)\n"
    "      --result CODE          answer every MAP and PEER command with result CODE\n"
    "      --result-once CODE     answer only the first MAP or PEER command with CODE\n"
    "      --error-lifetime SECS  lifetime of error replies (default 30 s for short-term\n"
    "                             errors, 1800 s otherwise)\n"
    "      --proxy-error-ignored  attribute 24 in every MAP and PEER reply\n"
    "      --ifacenr N            attribute 12 with N in every MAP and PEER reply\n"
    "      --max-filters N        filters per mapping at most (default 16; more:\n"
    "                             EXCESSIVE_REMOTE_PEERS)\n"
    "      --max-port-set N       ports of a port set granted at most (default 64)\n"
    "      --max-mappings N       mappings held at most (default 1000)\n"
    "      --nft TABLE            program nftables: table inet TABLE, created at start\n"
    "                             (natsim refuses to start when it exists) and removed\n"
    "                             at exit\n"
    "      --control PATH         control socket (Unix stream) at PATH\n"
    "      --stdin                read control commands from standard input\n"
    "      --pid-file PATH        write the process id to PATH\n"
    "      --json                 one JSON object per line instead of text\n"
    "  -h, --help                 this text\n"
    "\n"
    "Signals: SIGUSR1 restarts (forgets every mapping, epoch back to 0, announces);\n"
    "SIGUSR2 announces now; SIGINT and SIGTERM stop natsim (exit 0).\n"
    "\n"
    "Control commands (control socket and --stdin):\n";

bool uint_arg(std::string_view s, uint64_t max, uint64_t &out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

bool is_flag(std::string_view name) {
  for (std::string_view f : {"--proxy-error-ignored", "--stdin", "--json", "--help"})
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
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string name = argv[i];
    std::optional<std::string> inline_value;
    if (name.rfind("--", 0) == 0) {
      if (const size_t eq = name.find('='); eq != std::string::npos) {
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
    } else if (name == "-p" || name == "--port") {
      if (!number(1, UINT32_MAX, n)) return fail("needs a netlink port from 1 to 4294967295");
      a.port = static_cast<uint32_t>(n);
    } else if (name == "-e" || name == "--external") {
      if (!take()) return fail("needs an address");
      const std::optional<Addr> addr = pcpsim::parse_addr(value);
      if (!addr || pcpsim::is_unspecified(*addr)) return fail("not a usable IPv4 or IPv6 address: " + value);
      (pcpsim::is_v4_mapped(*addr) ? a.config.external_v4 : a.config.external_v6) = *addr;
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
      const double p = std::strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size() || !(p >= 0.0 && p <= 1.0))
        return fail("needs a number from 0 to 1");
      a.knobs.drop_fraction = p;
    } else if (name == "--seed") {
      if (!number(0, UINT64_MAX, n)) return fail("needs a number");
      a.config.seed = n;
    } else if (name == "--result" || name == "--result-once") {
      if (!take()) return fail("needs a result code");
      const std::optional<uint8_t> code = pcpsim::parse_result_code(value);
      if (!code || *code == pcpsim::kSuccess) return fail("not an error result code: " + value);
      a.knobs.forced_result = code;
      a.knobs.forced_count = name == "--result-once" ? 1 : 0;
    } else if (name == "--error-lifetime") {
      if (!number(1, UINT32_MAX, n)) return fail("needs a number of seconds above 0");
      a.knobs.error_lifetime = static_cast<uint32_t>(n);
    } else if (name == "--proxy-error-ignored" && flag()) {
      a.knobs.proxy_error_ignored = true;
    } else if (name == "--ifacenr") {
      if (!number(0, 65535, n)) return fail("needs an interface number from 0 to 65535");
      a.knobs.ifacenr = static_cast<uint16_t>(n);
    } else if (name == "--max-filters") {
      if (!number(0, 1000, n)) return fail("needs a count from 0 to 1000");
      a.config.max_filters = static_cast<uint32_t>(n);
    } else if (name == "--max-port-set") {
      if (!number(1, 1024, n)) return fail("needs a count from 1 to 1024");
      a.config.max_port_set = static_cast<uint16_t>(n);
    } else if (name == "--max-mappings") {
      if (!number(1, 100000, n)) return fail("needs a count from 1 to 100000");
      a.config.max_mappings = static_cast<size_t>(n);
    } else if (name == "--nft") {
      if (!take() || !valid_table_name(value))
        return fail("needs a table name (a letter, then letters, digits, _ or -; at most 32)");
      a.nft_table = value;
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
      return fail("unknown option (see natsim --help)");
    }
  }
  if (a.knobs.min_lifetime > a.knobs.max_lifetime) {
    res.error = "--min-lifetime: above --max-lifetime";
    return res;
  }
  res.ok = true;
  return res;
}

}  // namespace natsim
