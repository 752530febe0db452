#include "common/options.h"

#include <charconv>
#include <cstdlib>

namespace simtool {

bool uint_arg(std::string_view s, uint64_t max, uint64_t &out, bool hex) {
  int base = 10;
  if (hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

bool OptionReader::next() {
  if (++i_ >= argv_.size()) return false;
  name_ = argv_[i_];
  inline_value_.reset();
  value_.clear();
  if (name_.rfind("--", 0) == 0) {
    if (const size_t eq = name_.find('='); eq != std::string::npos) {
      inline_value_ = name_.substr(eq + 1);
      name_ = name_.substr(0, eq);
    }
  }
  return true;
}

bool OptionReader::take() {
  if (inline_value_) {
    value_ = *inline_value_;
    return true;
  }
  if (i_ + 1 >= argv_.size()) return false;
  value_ = argv_[++i_];
  return true;
}

bool OptionReader::number(uint64_t min, uint64_t max, uint64_t &out) {
  return take() && uint_arg(value_, max, out, hex_) && out >= min;
}

bool OptionReader::fraction(double &out) {
  if (!take()) return false;
  char *end = nullptr;
  const double p = std::strtod(value_.c_str(), &end);
  if (value_.empty() || end != value_.c_str() + value_.size() || !(p >= 0.0 && p <= 1.0)) return false;
  out = p;
  return true;
}

}  // namespace simtool
