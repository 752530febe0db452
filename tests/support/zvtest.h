// Shared helpers of the tests.
#pragma once

#include <zvrt/zvrt.h>

#include <string>
#include <vector>

namespace zvtest {

// Collects every log line while alive (level, text without prefix).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line equals `line` exactly.
  bool has(const std::string &line) const;
  // True when some captured line contains `part`.
  bool contains(const std::string &part) const;
  void clear();

 private:
  static void hook(int level, const char *line, void *arg);
  struct Impl;
  Impl *impl_;
};

// True when the test process runs in its own mount namespace with a
// private, empty /var/tmp (set up by the shared test main).
bool private_var_tmp();

}  // namespace zvtest
