#include "args.h"

#include <optional>
#include <string_view>

#include "common/options.h"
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

}  // namespace

std::string usage() {
  return std::string(kUsage) + std::string(control_help());
}

namespace {

// The options of natsim's own: its netlink port, the replies' attributes,
// the table's limits and nftables.
simtool::Verdict own_option(simtool::OptionReader &r, Args &a) {
  const std::string &name = r.name();
  uint64_t n = 0;
  if (name == "-p" || name == "--port") {
    if (!r.number(1, UINT32_MAX, n)) return "needs a netlink port from 1 to 4294967295";
    a.port = static_cast<uint32_t>(n);
  } else if (name == "--error-lifetime") {
    if (!r.number(1, UINT32_MAX, n)) return "needs a number of seconds above 0";
    a.knobs.error_lifetime = static_cast<uint32_t>(n);
  } else if (name == "--proxy-error-ignored" && r.flag()) {
    a.knobs.proxy_error_ignored = true;
  } else if (name == "--ifacenr") {
    if (!r.number(0, 65535, n)) return "needs an interface number from 0 to 65535";
    a.knobs.ifacenr = static_cast<uint16_t>(n);
  } else if (name == "--max-filters") {
    if (!r.number(0, 1000, n)) return "needs a count from 0 to 1000";
    a.config.max_filters = static_cast<uint32_t>(n);
  } else if (name == "--max-port-set") {
    if (!r.number(1, 1024, n)) return "needs a count from 1 to 1024";
    a.config.max_port_set = static_cast<uint16_t>(n);
  } else if (name == "--max-mappings") {
    if (!r.number(1, 100000, n)) return "needs a count from 1 to 100000";
    a.config.max_mappings = static_cast<size_t>(n);
  } else if (name == "--nft") {
    if (!r.take() || !valid_table_name(r.value()))
      return "needs a table name (a letter, then letters, digits, _ or -; at most 32)";
    a.nft_table = r.value();
  } else {
    return std::nullopt;
  }
  return std::string();
}

}  // namespace

ArgsResult parse_args(const std::vector<std::string> &argv) {
  ArgsResult res;
  res.ok = simtool::read_options(argv, true, "natsim", {"--proxy-error-ignored"}, res.args, res.error, own_option);
  return res;
}

}  // namespace natsim
