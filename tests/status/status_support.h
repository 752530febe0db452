// Helpers of the item status tests: a private dbus-daemon, a peer process,
// and field-by-field comparison and printing of status records generated
// from the record's field list.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>

#include "zorivazed/pcp.h"

namespace zvstatus {

// ---- comparing and printing records ----

template <typename T>
bool field_equal(const T &a, const T &b) {
  if constexpr (std::is_same_v<T, inaddr>) {
    if (a.family != b.family) return false;
    if (a.family == 2) return a.a.ip4 == b.a.ip4;
    return std::memcmp(a.a.ip6, b.a.ip6, sizeof a.a.ip6) == 0;
  } else if constexpr (std::is_same_v<T, char *>) {
    return std::strcmp(a ? a : "", b ? b : "") == 0;
  } else {
    return a == b;
  }
}

template <typename T>
void print_field(std::ostream &os, const T &v) {
  if constexpr (std::is_same_v<T, inaddr>) {
    const char *text = v.family == 2 || v.family == 10 ? csock_inaddr2str(&v, 0) : "-";
    os << v.family << "/" << (text ? text : "?");
  } else if constexpr (std::is_same_v<T, char *>) {
    if (v)
      os << '"' << v << '"';
    else
      os << "null";
  } else {
    os << +v;
  }
}

// Names of the fields that differ, empty when the records are equal.
inline std::string differing_fields(const pcpitemstatus &a, const pcpitemstatus &b) {
  std::string out;
#define ZVSTATUS_CMP(name, ctype, kind) \
  if (!field_equal(a.name, b.name)) out += std::string(out.empty() ? "" : ",") + #name;
  PCPITEMSTATUS_FIELDS(ZVSTATUS_CMP)
#undef ZVSTATUS_CMP
  return out;
}

inline bool operator_equal(const pcpitemstatus &a, const pcpitemstatus &b) {
  return differing_fields(a, b).empty();
}

}  // namespace zvstatus

inline bool operator==(const pcpitemstatus &a, const pcpitemstatus &b) {
  return zvstatus::operator_equal(a, b);
}

inline void PrintTo(const pcpitemstatus &s, std::ostream *os) {
  *os << "{";
#define ZVSTATUS_PRINT(name, ctype, kind) \
  *os << " " #name "=";                   \
  zvstatus::print_field(*os, s.name);
  PCPITEMSTATUS_FIELDS(ZVSTATUS_PRINT)
#undef ZVSTATUS_PRINT
  *os << " }";
}

namespace zvstatus {

inline inaddr v4(const char *text) {
  inaddr a{};
  EXPECT_EQ(csock_str2inaddr(text, &a), 0) << text;
  return a;
}
inline inaddr v6(const char *text) {
  return v4(text);
}

// ---- a private bus ----

// A dbus-daemon of our own with a permissive policy, started for one test;
// DBUS_SYSTEM_BUS_ADDRESS names it while it runs. Everything it needs lives
// in a temporary folder removed again at the end.
class PrivateBus {
 public:
  PrivateBus() {
    char tmpl[] = "/tmp/zvstatus-bus-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string conf = dir_ + "/bus.conf";
    FILE *f = std::fopen(conf.c_str(), "w");
    if (!f) return;
    std::fprintf(f,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig>\n"
                 "  <type>system</type>\n"
                 "  <listen>unix:dir=%s</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow receive_sender=\"*\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n",
                 dir_.c_str());
    std::fclose(f);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);  // dup2 clears close-on-exec on fd 3
      int log = open((dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log >= 0) dup2(log, 2);
      execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", "--print-address=3",
             ("--config-file=" + conf).c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string addr;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && addr.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      addr.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (auto nl = addr.find('\n'); nl != std::string::npos) {
      address_ = addr.substr(0, nl);
      setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string &address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// ---- a peer process ----

// The two ends of the pipes between a test and its peer: single bytes
// ("ready", "quit") in either direction.
class PeerLink {
 public:
  PeerLink() = default;
  PeerLink(int in, int out) : in_(in), out_(out) {}

  void say(char c) {
    if (write(out_, &c, 1) != 1) {
    }
  }
  // Waits up to timeout_ms for one byte; -1 on timeout or a closed pipe.
  int hear(int timeout_ms = 10000) {
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    char c;
    return read(in_, &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
  }
  // Has a byte (or the end of the pipe) arrived?
  bool heard_something() {
    pollfd p{in_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 protected:
  int in_ = -1;
  int out_ = -1;
};

// What a peer runs; its result is the peer's exit code.
using PeerRole = int (*)(PeerLink &link);

inline std::map<std::string, PeerRole> &peer_roles() {
  static std::map<std::string, PeerRole> roles;
  return roles;
}

// Runs the role named by ZVSTATUS_PEER in a process started by Peer, once
// the test main has set the process up, and ends the process with it.
class PeerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char *role = std::getenv("ZVSTATUS_PEER");
    if (!role) return;
    auto it = peer_roles().find(role);
    PeerLink link(4, 3);
    _exit(it == peer_roles().end() ? 99 : it->second(link));
  }
};
inline testing::Environment *const peer_environment = testing::AddGlobalTestEnvironment(new PeerEnvironment);

// Names a peer role: ZVSTATUS_PEER_ROLE(echo) { ... return 0; } defines
// int echo_role(PeerLink &link).
#define ZVSTATUS_PEER_ROLE(name)                                                             \
  int name##_role(zvstatus::PeerLink &link);                                                 \
  static const bool name##_registered = (zvstatus::peer_roles()[#name] = name##_role, true); \
  int name##_role(zvstatus::PeerLink &link)

// A second process: this test executable started again, running only the
// named role in a fresh runtime. It inherits the environment (the bus
// address).
class Peer : public PeerLink {
 public:
  explicit Peer(const char *role) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0) return;
    if (pipe2(down, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Move both ends out of the way first, then to 3 and 4 (dup2 leaves
      // them open across exec).
      int w = fcntl(up[1], F_DUPFD, 10), r = fcntl(down[0], F_DUPFD, 10);
      if (w < 0 || r < 0 || dup2(w, 3) != 3 || dup2(r, 4) != 4) _exit(126);
      int null = open("/dev/null", O_WRONLY);  // the peer's own test report is noise
      if (null >= 0) dup2(null, 1);
      setenv("ZVSTATUS_PEER", role, 1);
      execl("/proc/self/exe", "zvstatus-peer", "--gtest_filter=*", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(up[1]);
    close(down[0]);
    in_ = up[0];
    out_ = down[1];
    if (pid_ < 0) {
      close(up[0]);
      close(down[1]);
      in_ = out_ = -1;
    }
  }
  ~Peer() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool started() const { return pid_ > 0; }
  // The peer's exit code (waits up to timeout_ms); -1 on timeout or a
  // signal.
  int wait_exit(int timeout_ms = 10000) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs the thread's loop until pred() holds or timeout_ms passed. The loop
// waits in short slices, so that a condition outside the loop (a pipe of a
// Peer) is seen too.
inline bool run_until(const std::function<bool()> &pred, int timeout_ms = 10000) {
  auto trampoline = [](void *arg) -> int { return (*static_cast<const std::function<bool()> *>(arg))() ? 1 : 0; };
  void *arg = const_cast<std::function<bool()> *>(&pred);
  for (int waited = 0; waited < timeout_ms; waited += 50)
    if (zvrt_loop_run_until(trampoline, arg, 50)) return true;
  return pred();
}

}  // namespace zvstatus
