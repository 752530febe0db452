#include <algorithm>
#include <mutex>

#include "support/zvtest.h"

namespace zvtest {

struct LogCapture::Impl {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : impl_(new Impl) {
  zvrt_log_set_hook(&LogCapture::hook, this);
}

LogCapture::~LogCapture() {
  zvrt_log_set_hook(nullptr, nullptr);
  delete impl_;
}

void LogCapture::hook(int, const char *line, void *arg) {
  auto *self = static_cast<LogCapture *>(arg);
  std::lock_guard<std::mutex> lock(self->impl_->mu);
  self->impl_->lines.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines;
}

bool LogCapture::has(const std::string &line) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

bool LogCapture::contains(const std::string &part) const {
  for (const auto &l : lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->lines.clear();
}

}  // namespace zvtest
