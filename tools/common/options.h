// The command line of pcpsim and natsim: a reader of "--name value",
// "--name=value" and "-x value" words, and the options both tools take
// (external addresses, lifetimes, drops, forced results, the control
// interface, the pid file and the output format).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/verdict.h"
#include "pcpsim/engine/addr.h"
#include "pcpsim/engine/pcp_types.h"

namespace simtool {

// A whole decimal number up to max (with hex, also "0x..."); false for
// anything else.
bool uint_arg(std::string_view s, uint64_t max, uint64_t &out, bool hex);

class OptionReader {
 public:
  OptionReader(const std::vector<std::string> &argv, bool hex_numbers) : argv_(argv), hex_(hex_numbers) {}

  // Moves to the next option word; false at the end.
  bool next();
  const std::string &name() const { return name_; }
  bool has_inline_value() const { return inline_value_.has_value(); }
  // True for a word that may be a flag: one given without "=value".
  bool flag() const { return !inline_value_; }
  // The option's value into value(): the inline one or the next word.
  bool take();
  const std::string &value() const { return value_; }
  // A number from min to max as the value.
  bool number(uint64_t min, uint64_t max, uint64_t &out);
  // A number from 0 to 1 as the value.
  bool fraction(double &out);

 private:
  const std::vector<std::string> &argv_;
  bool hex_;
  size_t i_ = 0;
  std::string name_;
  std::optional<std::string> inline_value_;
  std::string value_;
};

// The options both tools take, applied to their Args (fields config,
// knobs, control_path, read_stdin, pid_file, json, help).
template <class Args>
Verdict shared_option(OptionReader &r, Args &a) {
  const std::string &name = r.name();
  uint64_t n = 0;
  if (name == "-h" || name == "--help") {
    a.help = true;
  } else if (name == "-e" || name == "--external") {
    if (!r.take()) return "needs an address";
    const std::optional<pcpsim::Addr> addr = pcpsim::parse_addr(r.value());
    if (!addr || pcpsim::is_unspecified(*addr)) return "not a usable IPv4 or IPv6 address: " + r.value();
    (pcpsim::is_v4_mapped(*addr) ? a.config.external_v4 : a.config.external_v6) = *addr;
  } else if (name == "--port-base") {
    if (!r.number(1, 65535, n)) return "needs a port number from 1 to 65535";
    a.config.port_base = static_cast<uint16_t>(n);
  } else if (name == "--min-lifetime" || name == "--max-lifetime" || name == "--lifetime") {
    if (!r.number(1, UINT32_MAX, n)) return "needs a number of seconds above 0";
    if (name != "--max-lifetime") a.knobs.min_lifetime = static_cast<uint32_t>(n);
    if (name != "--min-lifetime") a.knobs.max_lifetime = static_cast<uint32_t>(n);
  } else if (name == "--drop") {
    if (!r.number(0, UINT32_MAX, n)) return "needs a count";
    a.knobs.drop_next = static_cast<uint32_t>(n);
  } else if (name == "--drop-fraction") {
    if (!r.fraction(a.knobs.drop_fraction)) return "needs a number from 0 to 1";
  } else if (name == "--seed") {
    if (!r.number(0, UINT64_MAX, n)) return "needs a number";
    a.config.seed = n;
  } else if (name == "--result" || name == "--result-once") {
    if (!r.take()) return "needs a result code";
    const std::optional<uint8_t> code = pcpsim::parse_result_code(r.value());
    if (!code || *code == pcpsim::kSuccess) return "not an error result code: " + r.value();
    a.knobs.forced_result = code;
    a.knobs.forced_count = name == "--result-once" ? 1 : 0;
  } else if (name == "--control" || name == "--pid-file") {
    if (!r.take() || r.value().empty()) return std::string("needs a path");
    (name == "--control" ? a.control_path : a.pid_file) = r.value();
  } else if (name == "--stdin" && r.flag()) {
    a.read_stdin = true;
  } else if (name == "--json" && r.flag()) {
    a.json = true;
  } else {
    return std::nullopt;
  }
  return std::string();
}

// Reads the whole command line: the shared options, then the tool's own
// (`own(reader, args)`, a Verdict); a flag among `own_flags` or the shared
// ones given a value "takes no value", any other word is unknown. On a
// refusal `error` is "NAME: why".
template <class Args, class Own>
bool read_options(const std::vector<std::string> &argv, bool hex_numbers, std::string_view tool,
                  std::initializer_list<std::string_view> own_flags, Args &a, std::string &error, Own own) {
  OptionReader r(argv, hex_numbers);
  while (r.next()) {
    Verdict why = shared_option(r, a);
    if (!why) why = own(r, a);
    if (!why) {
      bool is_flag = r.name() == "--stdin" || r.name() == "--json" || r.name() == "--help";
      for (std::string_view f : own_flags) is_flag = is_flag || r.name() == f;
      why =
          r.has_inline_value() && is_flag ? "takes no value" : "unknown option (see " + std::string(tool) + " --help)";
    }
    if (!why->empty()) {
      error = r.name() + ": " + *why;
      return false;
    }
  }
  if (a.knobs.min_lifetime > a.knobs.max_lifetime) {
    error = "--min-lifetime: above --max-lifetime";
    return false;
  }
  return true;
}

}  // namespace simtool
