#include "control.h"

#include <cstdlib>
#include <vector>

#include "common/control_commands.h"
#include "event_format.h"

namespace pcpsim {

namespace {

constexpr std::string_view kHelp =
    "  restart                     forget every mapping, epoch back to 0, send ANNOUNCE\n"
    "  announce                    send an ANNOUNCE now\n"
    "  drop N                      drop the next N requests\n"
    "  drop-fraction P             drop each request with probability P (0 to 1)\n"
    "  result CODE [COUNT]         answer the next COUNT MAP and PEER requests (every one\n"
    "                              without COUNT) with result CODE (number or name)\n"
    "  result off                  stop forcing a result code\n"
    "  lifetime SECS               grant exactly SECS seconds\n"
    "  lifetime MIN MAX            grant the requested lifetime clamped to [MIN, MAX]\n"
    "  prefixlen N|off             option 100 with N (0 to 128) in every MAP answer\n"
    "  proxy-error-ignored on|off  option 101 in every MAP and PEER answer\n"
    "  ifacenr N|off               option 102 with N in every MAP and PEER answer\n"
    "  address-check on|off        ADDRESS_MISMATCH when the client address is not the source\n"
    "  mappings                    list the mappings\n"
    "  status                      epoch, counters and settings\n"
    "  help                        this list\n"
    "  quit                        stop pcpsim\n";

std::string status_text(const Engine &e, Time now) {
  const Knobs &k = e.knobs();
  const Stats &s = e.stats();
  std::string t = "epoch " + std::to_string(e.epoch(now)) + ", " + std::to_string(e.mappings().size()) + " mappings, " +
                  std::to_string(s.requests) + " requests, " + std::to_string(s.answers) + " answers (" +
                  std::to_string(s.errors) + " errors), " + std::to_string(s.drops) + " dropped\n";
  t += "lifetime " + std::to_string(k.min_lifetime) + " to " + std::to_string(k.max_lifetime);
  if (k.drop_next) t += ", dropping the next " + std::to_string(k.drop_next);
  if (k.drop_fraction > 0) t += ", drop fraction " + std::to_string(k.drop_fraction);
  if (k.forced_result) {
    t += ", result " + std::string(result_name(*k.forced_result));
    t += k.forced_count ? " for " + std::to_string(k.forced_count) + " more" : " always";
  }
  if (k.answer_prefix_length) t += ", prefixlen " + std::to_string(*k.answer_prefix_length);
  if (k.answer_proxy_error_ignored) t += ", proxy-error-ignored";
  if (k.answer_ifacenr) t += ", ifacenr " + std::to_string(*k.answer_ifacenr);
  if (!k.address_check) t += ", no address check";
  return t;
}

// The commands of pcpsim's own: the answers' options, the address check,
// status and help.
simtool::Verdict own_command(Engine &engine, const std::vector<std::string_view> &w, Time now, ControlReply &reply) {
  using simtool::parse_switch;
  using simtool::parse_uint;
  const std::string_view cmd = w[0];
  const size_t args = w.size() - 1;
  Knobs &k = engine.knobs();
  if (cmd == "prefixlen" && args == 1) {
    uint8_t v = 0;
    if (w[1] == "off")
      k.answer_prefix_length.reset();
    else if (parse_uint(w[1], v, 128))
      k.answer_prefix_length = v;
    else
      return "prefixlen takes 0 to 128 or off";
  } else if (cmd == "proxy-error-ignored" && args == 1) {
    if (!parse_switch(w[1], k.answer_proxy_error_ignored)) return "proxy-error-ignored takes on or off";
  } else if (cmd == "ifacenr" && args == 1) {
    uint16_t v = 0;
    if (w[1] == "off")
      k.answer_ifacenr.reset();
    else if (parse_uint(w[1], v, 65535))
      k.answer_ifacenr = v;
    else
      return "ifacenr takes 0 to 65535 or off";
  } else if (cmd == "address-check" && args == 1) {
    if (!parse_switch(w[1], k.address_check)) return "address-check takes on or off";
  } else if (cmd == "status" && args == 0) {
    reply.text = status_text(engine, now) + "\nok";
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

ControlReply run_control(Engine &engine, std::string_view line, Time now) {
  return simtool::run_line<ControlReply>(
      line, engine, now, std::string_view::npos,
      [&](const std::vector<std::string_view> &w, ControlReply &reply) { return own_command(engine, w, now, reply); });
}

}  // namespace pcpsim
