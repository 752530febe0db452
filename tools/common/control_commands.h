// The control commands pcpsim's engine and natsim's table both take, one
// command a line: the words of a line, their numbers and switches, and
// restart, announce, drop, drop-fraction, result, lifetime, mappings and
// quit. Header only: the engines use it without linking anything more.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/verdict.h"
#include "pcpsim/engine/pcp_types.h"

namespace simtool {

inline std::vector<std::string_view> split_words(std::string_view line) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<std::string_view> words;
  size_t i = 0;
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

inline bool parse_fraction(std::string_view s, double &out) {
  const std::string text(s);
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(v >= 0.0 && v <= 1.0)) return false;
  out = v;
  return true;
}

inline bool parse_switch(std::string_view s, bool &out) {
  if (s == "on") return out = true, true;
  if (s == "off") return out = false, true;
  return false;
}

// One of the shared commands (w: the line's words, at least one) on
// `server` (restart, announce, knobs, mappings); the reply's text is
// already "ok". A result code that is refused is quoted up to
// `code_shown` characters.
template <class Server, class Reply, class Time>
Verdict shared_command(Server &server, const std::vector<std::string_view> &w, Time now, Reply &reply,
                       size_t code_shown) {
  const std::string_view cmd = w[0];
  const size_t args = w.size() - 1;
  auto &k = server.knobs();
  if (cmd == "restart" && args == 0) {
    reply.output = server.restart(now);
  } else if (cmd == "announce" && args == 0) {
    reply.output = server.announce(now);
  } else if (cmd == "drop" && args == 1) {
    if (!parse_uint(w[1], k.drop_next, UINT32_MAX)) return "drop takes a count";
  } else if (cmd == "drop-fraction" && args == 1) {
    if (!parse_fraction(w[1], k.drop_fraction)) return "drop-fraction takes a number from 0 to 1";
  } else if (cmd == "result" && args == 1 && w[1] == "off") {
    k.forced_result.reset();
    k.forced_count = 0;
  } else if (cmd == "result" && (args == 1 || args == 2)) {
    const std::optional<uint8_t> code = pcpsim::parse_result_code(w[1]);
    if (!code || *code == pcpsim::kSuccess) return "unknown result code " + std::string(w[1].substr(0, code_shown));
    uint32_t count = 0;
    if (args == 2 && !parse_uint(w[2], count, UINT32_MAX)) return "result takes a count";
    k.forced_result = code;
    k.forced_count = count;
  } else if (cmd == "lifetime" && (args == 1 || args == 2)) {
    uint32_t lo = 0, hi = 0;
    if (!parse_uint(w[1], lo, UINT32_MAX) || !parse_uint(w[args], hi, UINT32_MAX) || lo == 0 || lo > hi)
      return "lifetime takes SECS or MIN MAX with 0 < MIN <= MAX";
    k.min_lifetime = lo;
    k.max_lifetime = hi;
  } else if (cmd == "mappings" && args == 0) {
    std::string t;
    for (const auto &m : server.mappings()) {
      const uint64_t left = m.expires > now.sec ? m.expires - now.sec : 0;
      t += describe(m) + " (" + std::to_string(left) + " s left)\n";
    }
    reply.text = t + "ok " + std::to_string(server.mappings().size()) + " mappings";
  } else if (cmd == "quit" && args == 0) {
    reply.quit = true;
  } else {
    return std::nullopt;
  }
  return std::string();
}

// A whole control line: the shared commands, then the tool's own
// (`own(words, reply)`, a Verdict). A refused or unknown command, or an
// empty line, makes the reply "error: why".
template <class Reply, class Server, class Time, class Own>
Reply run_line(std::string_view line, Server &server, Time now, size_t code_shown, Own own) {
  Reply reply;
  const std::vector<std::string_view> w = split_words(line);
  Verdict why = std::string("empty command");
  if (!w.empty()) {
    reply.text = "ok";
    why = shared_command(server, w, now, reply, code_shown);
    if (!why) why = own(w, reply);
    if (!why) why = "unknown command or wrong arguments: " + std::string(line.substr(0, 80)) + " (try help)";
  }
  if (!why->empty()) {
    reply.ok = false;
    reply.text = "error: " + *why;
  }
  return reply;
}

}  // namespace simtool
