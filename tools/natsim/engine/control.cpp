#include "control.h"

#include <charconv>
#include <cstdlib>
#include <vector>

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

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  auto space = [&](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <typename T>
bool parse_uint(std::string_view s, T &out, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

bool parse_fraction(std::string_view s, double &out) {
  const std::string text(s);
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(v >= 0.0 && v <= 1.0)) return false;
  out = v;
  return true;
}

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

}  // namespace

std::string_view control_help() {
  return kHelp;
}

ControlReply run_control(Table &table, std::string_view line, Time now, const std::string &rules) {
  ControlReply reply;
  auto fail = [&](const std::string &why) {
    reply.ok = false;
    reply.text = "error: " + why;
    return reply;
  };
  const std::vector<std::string_view> w = split_words(line);
  if (w.empty()) return fail("empty command");
  const std::string_view cmd = w[0];
  const size_t args = w.size() - 1;
  Knobs &k = table.knobs();
  reply.text = "ok";

  if (cmd == "restart" && args == 0) {
    reply.output = table.restart(now);
  } else if (cmd == "announce" && args == 0) {
    reply.output = table.announce(now);
  } else if (cmd == "drop" && args == 1) {
    if (!parse_uint(w[1], k.drop_next, UINT32_MAX)) return fail("drop takes a count");
  } else if (cmd == "drop-fraction" && args == 1) {
    if (!parse_fraction(w[1], k.drop_fraction)) return fail("drop-fraction takes a number from 0 to 1");
  } else if (cmd == "result" && args == 1 && w[1] == "off") {
    k.forced_result.reset();
    k.forced_count = 0;
  } else if (cmd == "result" && (args == 1 || args == 2)) {
    const std::optional<uint8_t> code = pcpsim::parse_result_code(w[1]);
    if (!code || *code == pcpsim::kSuccess) return fail("unknown result code " + std::string(w[1].substr(0, 40)));
    uint32_t count = 0;
    if (args == 2 && !parse_uint(w[2], count, UINT32_MAX)) return fail("result takes a count");
    k.forced_result = code;
    k.forced_count = count;
  } else if (cmd == "lifetime" && (args == 1 || args == 2)) {
    uint32_t lo = 0, hi = 0;
    if (!parse_uint(w[1], lo, UINT32_MAX) || !parse_uint(w[args], hi, UINT32_MAX) || lo == 0 || lo > hi)
      return fail("lifetime takes SECS or MIN MAX with 0 < MIN <= MAX");
    k.min_lifetime = lo;
    k.max_lifetime = hi;
  } else if (cmd == "proxy-error-ignored" && args == 1) {
    if (w[1] == "on")
      k.proxy_error_ignored = true;
    else if (w[1] == "off")
      k.proxy_error_ignored = false;
    else
      return fail("proxy-error-ignored takes on or off");
  } else if (cmd == "ifacenr" && args == 1) {
    uint16_t v = 0;
    if (w[1] == "off")
      k.ifacenr.reset();
    else if (parse_uint(w[1], v, 65535))
      k.ifacenr = v;
    else
      return fail("ifacenr takes 0 to 65535 or off");
  } else if (cmd == "mappings" && args == 0) {
    std::string t;
    for (const Mapping &m : table.mappings()) {
      const uint64_t left = m.expires > now.sec ? m.expires - now.sec : 0;
      t += describe(m) + " (" + std::to_string(left) + " s left)\n";
    }
    reply.text = t + "ok " + std::to_string(table.mappings().size()) + " mappings";
  } else if (cmd == "rules" && args == 0) {
    if (rules.empty()) return fail("no nftables table (--nft)");
    reply.text = rules + "ok";
  } else if (cmd == "status" && args == 0) {
    reply.text = status_text(table, k, now) + "\nok";
  } else if (cmd == "help" && args == 0) {
    reply.text = std::string(control_help()) + "ok";
  } else if (cmd == "quit" && args == 0) {
    reply.quit = true;
  } else {
    return fail("unknown command or wrong arguments: " + std::string(line.substr(0, 80)) + " (try help)");
  }
  return reply;
}

}  // namespace natsim
