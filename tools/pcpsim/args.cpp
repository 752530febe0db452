#include "args.h"

#include <optional>
#include <string_view>

#include "common/options.h"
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

}  // namespace

std::string usage() {
  return std::string(kUsage) + std::string(control_help());
}

namespace {

// The options of pcpsim's own: its sockets, the answers' options and what
// the engine allows.
simtool::Verdict own_option(simtool::OptionReader &r, Args &a, std::optional<uint16_t> &announce_port) {
  const std::string &name = r.name();
  uint64_t n = 0;
  if (name == "-l" || name == "--listen") {
    if (!r.take() || r.value().empty()) return "needs an address";
    if (!listen_address(r.value())) return "not a numeric IPv4 or IPv6 address: " + r.value();
    a.listen.push_back(r.value());
  } else if (name == "-p" || name == "--port") {
    if (!r.number(1, 65535, n)) return "needs a port number from 1 to 65535";
    a.port = static_cast<uint16_t>(n);
  } else if (name == "--error-lifetime") {
    if (!r.number(0, UINT32_MAX, n)) return "needs a number of seconds";
    a.knobs.error_lifetime = static_cast<uint32_t>(n);
  } else if (name == "--epoch") {
    if (!r.number(0, UINT32_MAX, n)) return "needs a number of seconds";
    a.config.epoch_start = static_cast<uint32_t>(n);
  } else if (name == "--prefixlen") {
    if (!r.number(0, 128, n)) return "needs a prefix length from 0 to 128";
    a.knobs.answer_prefix_length = static_cast<uint8_t>(n);
  } else if (name == "--proxy-error-ignored" && r.flag()) {
    a.knobs.answer_proxy_error_ignored = true;
  } else if (name == "--ifacenr") {
    if (!r.number(0, 65535, n)) return "needs an interface number from 0 to 65535";
    a.knobs.answer_ifacenr = static_cast<uint16_t>(n);
  } else if (name == "--max-filters") {
    if (!r.number(0, UINT32_MAX, n)) return "needs a count";
    a.config.max_filters = static_cast<uint32_t>(n);
  } else if (name == "--max-port-set") {
    if (!r.number(0, 65535, n)) return "needs a count from 0 to 65535";
    a.config.max_port_set = static_cast<uint16_t>(n);
  } else if (name == "--max-mappings") {
    if (!r.number(1, UINT32_MAX, n)) return "needs a count above 0";
    a.config.max_mappings = static_cast<size_t>(n);
  } else if (name == "--no-address-check" && r.flag()) {
    a.knobs.address_check = false;
  } else if (name == "--announce-port") {
    if (!r.number(1, 65535, n)) return "needs a port number from 1 to 65535";
    announce_port = static_cast<uint16_t>(n);
  } else if (name == "--no-multicast" && r.flag()) {
    a.knobs.multicast_announce = false;
  } else if (name == "--mcast-if") {
    if (!r.take() || r.value().empty()) return "needs an interface name";
    a.mcast_if = r.value();
  } else if (name == "--no-unicast-announce" && r.flag()) {
    a.knobs.unicast_announce = false;
  } else {
    return std::nullopt;
  }
  return std::string();
}

}  // namespace

ArgsResult parse_args(const std::vector<std::string> &argv) {
  ArgsResult res;
  Args &a = res.args;
  std::optional<uint16_t> announce_port;
  auto own = [&](simtool::OptionReader &r, Args &args) { return own_option(r, args, announce_port); };
  if (!simtool::read_options(argv, false, "pcpsim",
                             {"--proxy-error-ignored", "--no-address-check", "--no-multicast", "--no-unicast-announce"},
                             a, res.error, own))
    return res;
  if (a.listen.empty()) a.listen.push_back("127.0.0.1");
  if (announce_port)
    for (Endpoint &g : a.config.announce_groups) g.port = *announce_port;
  res.ok = true;
  return res;
}

}  // namespace pcpsim
