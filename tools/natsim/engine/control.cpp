#include "control.h"

#include <cstdlib>
#include <vector>

#include "common/control_commands.h"
#include "event_format.h"
#include "pcpsim/engine/pcp_types.h"

namespace natsim {

namespace {

constexpr std::string_view kHelp =
    "  restart                     forget every mapping and its rules, epoch back to 0,\n"
    "                              announce to the group\n"
    "  announce                    announce the epoch to the group now\n"
    "  drop N                      leave the next N commands unanswered\n"
    "  drop-fraction P             leave each command unanswered with probability P\n"
    "  result CODE [COUNT]         answer the next COUNT MAP and PEER commands (every one\n"
    "                              without COUNT) with result CODE (number or name)\n"
    "  result off                  stop forcing a result code\n"
    "  lifetime SECS               grant exactly SECS seconds\n"
    "  lifetime MIN MAX            grant the requested lifetime clamped to [MIN, MAX]\n"
    "  proxy-error-ignored on|off  attribute 24 in every MAP and PEER reply\n"
    "  ifacenr N|off               attribute 12 with N in every MAP and PEER reply\n"
    "  mappings                    list the mappings\n"
    "  rules                       the nftables batch of the current mappings\n"
    "  status                      epoch, counters and settings\n"
    "  help                        this list\n"
    "  quit                        stop natsim\n";

std::string status_text(const Table &t, Knobs &k, Time now) {
  const Stats &s = t.stats();
  std::string out = "epoch " + std::to_string(t.epoch(now)) + ", " + std::to_string(t.mappings().size()) +
                    " mappings, " + std::to_string(s.requests) + " commands, " + std::to_string(s.replies) +
                    " replies (" + std::to_string(s.errors) + " errors), " + std::to_string(s.drops) + " dropped, " +
                    std::to_string(s.refused) + " refused\n";
  out += "lifetime " + std::to_string(k.min_lifetime) + " to " + std::to_string(k.max_lifetime);
  if (k.drop_next) out += ", dropping the next " + std::to_string(k.drop_next);
  if (k.drop_fraction > 0) out += ", drop fraction " + std::to_string(k.drop_fraction);
  if (k.forced_result) {
    out += ", result " + std::string(pcpsim::result_name(*k.forced_result));
    out += k.forced_count ? " for " + std::to_string(k.forced_count) + " more" : " always";
  }
  if (k.proxy_error_ignored) out += ", proxy-error-ignored";
  if (k.ifacenr) out += ", ifacenr " + std::to_string(*k.ifacenr);
  return out;
}

// The commands of natsim's own: the replies' attributes, the rules,
// status and help.
simtool::Verdict own_command(Table &table, const std::vector<std::string_view> &w, Time now, const std::string &rules,
                             ControlReply &reply) {
  const std::string_view cmd = w[0];
  const size_t args = w.size() - 1;
  Knobs &k = table.knobs();
  if (cmd == "proxy-error-ignored" && args == 1) {
    if (!simtool::parse_switch(w[1], k.proxy_error_ignored)) return "proxy-error-ignored takes on or off";
  } else if (cmd == "ifacenr" && args == 1) {
    uint16_t v = 0;
    if (w[1] == "off")
      k.ifacenr.reset();
    else if (simtool::parse_uint(w[1], v, 65535))
      k.ifacenr = v;
    else
      return "ifacenr takes 0 to 65535 or off";
  } else if (cmd == "rules" && args == 0) {
    if (rules.empty()) return "no nftables table (--nft)";
    reply.text = rules + "ok";
  } else if (cmd == "status" && args == 0) {
    reply.text = status_text(table, k, now) + "\nok";
  } else if (cmd == "help" && args == 0) {
    reply.text = std::string(control_help()) + "ok";
  } else {
    return std::nullopt;
  }
  return std::string();
}

}  // namespace

std::string_view control_help() {
  return kHelp;
}

ControlReply run_control(Table &table, std::string_view line, Time now, const std::string &rules) {
  return simtool::run_line<ControlReply>(line, table, now, 40,
                                         [&](const std::vector<std::string_view> &w, ControlReply &reply) {
                                           return own_command(table, w, now, rules, reply);
                                         });
}

}  // namespace natsim
