#include "control.h"

#include <charconv>
#include <cstdlib>
#include <vector>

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

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <typename T>
bool parse_uint(std::string_view s, T &out, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

bool parse_fraction(std::string_view s, double &out) {
  std::string text(s);
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(v >= 0.0 && v <= 1.0)) return false;
  out = v;
  return true;
}

bool parse_switch(std::string_view s, bool &out) {
  if (s == "on") return out = true, true;
  if (s == "off") return out = false, true;
  return false;
}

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

}  // namespace

std::string_view control_help() {
  return kHelp;
}

ControlReply run_control(Engine &engine, std::string_view line, Time now) {
  ControlReply reply;
  auto fail = [&](std::string why) {
    reply.ok = false;
    reply.text = "error: " + why;
    return reply;
  };
  std::vector<std::string_view> w = split_words(line);
  if (w.empty()) return fail("empty command");
  const std::string_view cmd = w[0];
  const size_t args = w.size() - 1;
  Knobs &k = engine.knobs();
  reply.text = "ok";

  if (cmd == "restart" && args == 0) {
    reply.output = engine.restart(now);
  } else if (cmd == "announce" && args == 0) {
    reply.output = engine.announce(now);
  } else if (cmd == "drop" && args == 1) {
    if (!parse_uint(w[1], k.drop_next, UINT32_MAX)) return fail("drop takes a count");
  } else if (cmd == "drop-fraction" && args == 1) {
    if (!parse_fraction(w[1], k.drop_fraction)) return fail("drop-fraction takes a number from 0 to 1");
  } else if (cmd == "result" && args == 1 && w[1] == "off") {
    k.forced_result.reset();
    k.forced_count = 0;
  } else if (cmd == "result" && (args == 1 || args == 2)) {
    std::optional<uint8_t> code = parse_result_code(w[1]);
    if (!code || *code == kSuccess) return fail("unknown result code " + std::string(w[1]));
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
  } else if (cmd == "prefixlen" && args == 1) {
    uint8_t v = 0;
    if (w[1] == "off")
      k.answer_prefix_length.reset();
    else if (parse_uint(w[1], v, 128))
      k.answer_prefix_length = v;
    else
      return fail("prefixlen takes 0 to 128 or off");
  } else if (cmd == "proxy-error-ignored" && args == 1) {
    if (!parse_switch(w[1], k.answer_proxy_error_ignored)) return fail("proxy-error-ignored takes on or off");
  } else if (cmd == "ifacenr" && args == 1) {
    uint16_t v = 0;
    if (w[1] == "off")
      k.answer_ifacenr.reset();
    else if (parse_uint(w[1], v, 65535))
      k.answer_ifacenr = v;
    else
      return fail("ifacenr takes 0 to 65535 or off");
  } else if (cmd == "address-check" && args == 1) {
    if (!parse_switch(w[1], k.address_check)) return fail("address-check takes on or off");
  } else if (cmd == "mappings" && args == 0) {
    std::string t;
    for (const Mapping &m : engine.mappings()) {
      uint64_t left = m.expires > now.sec ? m.expires - now.sec : 0;
      t += describe(m) + " (" + std::to_string(left) + " s left)\n";
    }
    reply.text = t + "ok " + std::to_string(engine.mappings().size()) + " mappings";
  } else if (cmd == "status" && args == 0) {
    reply.text = status_text(engine, now) + "\nok";
  } else if (cmd == "help" && args == 0) {
    std::string_view h = control_help();
    reply.text = std::string(h) + "ok";
  } else if (cmd == "quit" && args == 0) {
    reply.quit = true;
  } else {
    return fail("unknown command or wrong arguments: " + std::string(line.substr(0, 80)) + " (try help)");
  }
  return reply;
}

}  // namespace pcpsim
