#include "child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#ifndef PCPC_BINARY
#error "PCPC_BINARY must name the pcpc executable"
#endif
#ifndef PCPSIM_BINARY
#error "PCPSIM_BINARY must name the pcpsim executable"
#endif

namespace pcpctest {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

const char *pcpc_path() {
  return PCPC_BINARY;
}
const char *pcpsim_path() {
  return PCPSIM_BINARY;
}

Child::Child(const std::string &path, const std::vector<std::string> &args) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    dup2(err[1], 2);
    dup2(in[0], 0);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    std::string p = path;
    argv.push_back(p.data());
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(p.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  in_ = in[1];
  out_ = out[0];
  errfd_ = err[0];
  fcntl(out_, F_SETFL, O_NONBLOCK);
  fcntl(errfd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, errfd_, in_})
    if (fd >= 0) close(fd);
}

void Child::write_stdin(const std::string &text) {
  ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

bool Child::read_some(int timeout_ms) {
  pollfd p[2] = {{out_, POLLIN, 0}, {errfd_, POLLIN, 0}};
  int n = poll(p, 2, timeout_ms);
  if (n <= 0) return out_ >= 0 || errfd_ >= 0;
  char buf[4096];
  for (int k = 0; k < 2; ++k) {
    if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    int &fd = k == 0 ? out_ : errfd_;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) {
      if (got == 0 || errno != EAGAIN) {
        close(fd);
        fd = -1;
      }
      continue;
    }
    if (k == 1) {
      err_.append(buf, static_cast<size_t>(got));
      continue;
    }
    partial_.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
      lines_.push_back(partial_.substr(0, nl));
  }
  return out_ >= 0 || errfd_ >= 0;
}

std::optional<std::string> Child::wait_line(const LinePred &pred, int timeout_ms, bool from_start) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t i = from_start ? 0 : next_;
  for (;;) {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) {
        if (!from_start) next_ = i + 1;
        return lines_[i];
      }
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    read_some(ms_left(deadline) < 50 ? ms_left(deadline) : 50);
  }
}

std::optional<std::string> Child::wait_line(const std::string &needle, int timeout_ms) {
  return wait_line([&](const std::string &l) { return l.find(needle) != std::string::npos; }, timeout_ms);
}

std::optional<Json> Child::wait_json(const std::function<bool(const Json &)> &pred, int timeout_ms, bool from_start) {
  std::optional<Json> found;
  wait_line(
      [&](const std::string &l) {
        auto j = Json::parse(l);
        if (!j || !pred(*j)) return false;
        found = std::move(j);
        return true;
      },
      timeout_ms, from_start);
  return found;
}

void Child::signal(int signo) {
  if (pid_ > 0 && status_ < 0) kill(pid_, signo);
}

bool Child::running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Child::wait_exit(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    if (out_ >= 0 || errfd_ >= 0)
      read_some(10);
    else
      usleep(10000);
  }
  // What it wrote last; a pipe still held by a grandchild ends the wait
  // at the deadline.
  while ((out_ >= 0 || errfd_ >= 0) && ms_left(deadline) > 0) read_some(10);
  return status_;
}

std::string Child::output() const {
  std::string s;
  for (const auto &l : lines_) s += l + "\n";
  return s + partial_;
}

Pcpsim::Pcpsim(const std::string &addr, const std::vector<std::string> &extra)
    : child_(PCPSIM_BINARY, [&] {
        std::vector<std::string> a = {"--listen", addr, "--json"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
      }()) {
  EXPECT_TRUE(wait_event("listening")) << "pcpsim did not start: " << child_.errors();
}

std::optional<Json> Pcpsim::wait_event(const std::string &event, const std::function<bool(const Json &)> &pred,
                                       int timeout_ms, bool from_start) {
  return child_.wait_json([&](const Json &j) { return j.text("event") == event && pred(j); }, timeout_ms, from_start);
}

std::optional<Json> Pcpsim::request_for(uint16_t port, const std::string &opcode) {
  return wait_event(
      "request", [&](const Json &j) { return j.text("opcode") == opcode && j.number("internal_port") == port; },
      kWaitMs, true);
}

std::vector<const Json *> Pcpsim::options(const Json &message, const std::string &name) {
  std::vector<const Json *> out;
  if (const Json *opts = message.get("options"))
    for (const auto &o : opts->items)
      if (o.text("name") == name) out.push_back(&o);
  return out;
}

}  // namespace pcpctest
