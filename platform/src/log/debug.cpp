// Debug categories: process-wide handles of named categories, switched on
// by the environment variable ZVRT_DEBUG ("pcp,pcptimer" or "all").
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zvrt/log.h"

namespace {

struct debug_state {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<char> enabled;
  bool all = false;
  std::vector<std::string> wanted;
  bool parsed = false;
};

debug_state &state() {
  static auto *s = new debug_state;  // lives as long as the process
  return *s;
}

void parse_locked(debug_state &s) {
  if (s.parsed) return;
  s.parsed = true;
  const char *env = std::getenv("ZVRT_DEBUG");
  if (env == nullptr) return;
  std::string text(env);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(", ", pos);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(pos, end - pos);
    if (word == "all") s.all = true;
    if (!word.empty()) s.wanted.push_back(word);
    pos = end + 1;
  }
}

}  // namespace

extern "C" {

ZVRT_API int debug_gethandle(const char *category) {
  if (category == nullptr || *category == '\0') return -1;
  debug_state &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  parse_locked(s);
  for (size_t i = 0; i < s.names.size(); ++i)
    if (s.names[i] == category) return static_cast<int>(i);
  bool on = s.all;
  for (const auto &w : s.wanted)
    if (w == category) on = true;
  s.names.emplace_back(category);
  s.enabled.push_back(on ? 1 : 0);
  return static_cast<int>(s.names.size() - 1);
}

ZVRT_API int debug_enabled(int handle) {
  if (handle < 0) return 0;
  debug_state &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<size_t>(handle) < s.enabled.size() && s.enabled[handle] != 0;
}

}  // extern "C"
