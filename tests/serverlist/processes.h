// Other processes of the server list tests:
//  - Peer: this test executable started again to run one named role (a
//    writer, a polling reader) on the same bus and the same /var/tmp as the
//    test; the two talk through single bytes on a pair of pipes;
//  - Pcpsim: the pcpsim binary serving one loopback address, its output
//    lines read as they come.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zvsl {

// One end of the pipes between the test and a peer.
class PeerLink {
 public:
  PeerLink() = default;
  PeerLink(int in, int out) : in_(in), out_(out) {}
  void say(char c) {
    if (write(out_, &c, 1) != 1) {
    }
  }
  // The next byte, or -1 after timeout_ms or at the end of the pipe.
  int hear(int timeout_ms = 10000) {
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    char c;
    return read(in_, &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
  }

 protected:
  int in_ = -1;
  int out_ = -1;
};

// A role's result is the peer's exit code (0: all went as expected).
using PeerRole = int (*)(PeerLink &link);

inline std::map<std::string, PeerRole> &peer_roles() {
  static std::map<std::string, PeerRole> roles;
  return roles;
}

// ZVSL_PEER_ROLE(name) { ...; return 0; } defines a role.
#define ZVSL_PEER_ROLE(name)                                                        \
  int name##_role(zvsl::PeerLink &link);                                            \
  static const bool name##_known = (zvsl::peer_roles()[#name] = name##_role, true); \
  int name##_role(zvsl::PeerLink &link)

// In a peer process (ZVSL_PEER names the role), runs the role once the test
// main has set the process up, and ends the process with its result. The
// test main gave the peer a /var/tmp of its own; taking it away again
// shows the test's, which the peer shares.
class PeerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char *role = std::getenv("ZVSL_PEER");
    if (role == nullptr) return;
    if (umount2("/var/tmp", MNT_DETACH) != 0) _exit(98);
    auto it = peer_roles().find(role);
    PeerLink link(4, 3);
    _exit(it == peer_roles().end() ? 99 : it->second(link));
  }
};
inline testing::Environment *const peer_environment = testing::AddGlobalTestEnvironment(new PeerEnvironment);

class Peer : public PeerLink {
 public:
  explicit Peer(const char *role) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0) return;
    if (pipe2(down, O_CLOEXEC) != 0) {
      close(up[0]);
      close(up[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      int w = fcntl(up[1], F_DUPFD, 10), r = fcntl(down[0], F_DUPFD, 10);
      if (w < 0 || r < 0 || dup2(w, 3) != 3 || dup2(r, 4) != 4) _exit(126);
      int null = open("/dev/null", O_WRONLY);  // the peer's own test report is noise
      if (null >= 0) dup2(null, 1);
      setenv("ZVSL_PEER", role, 1);
      execl("/proc/self/exe", "zvsl-peer", "--gtest_filter=*", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(up[1]);
    close(down[0]);
    in_ = up[0];
    out_ = down[1];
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
  // The exit code (-1 after timeout_ms or on a signal).
  int wait_exit(int timeout_ms = 10000) {
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(5000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The pcpsim binary on one address (no multicast ANNOUNCE: loopback).
class Pcpsim {
 public:
  explicit Pcpsim(const std::string &address) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execl(PCPSIM_BINARY, "pcpsim", "--listen", address.c_str(), "--no-multicast", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Pcpsim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Pcpsim(const Pcpsim &) = delete;
  Pcpsim &operator=(const Pcpsim &) = delete;

  // The output so far.
  const std::string &output() {
    char buf[4096];
    for (ssize_t n; fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }
  bool printed(const std::string &part) { return output().find(part) != std::string::npos; }
  // Waits for its first line (it listens then).
  bool ready(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (printed("listening on")) return true;
      poll(&p, 1, 10);
    }
    return printed("listening on");
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
};

// Runs the thread's loop until pred() holds or timeout_ms passed, in short
// slices so that what happens outside the loop is seen too.
inline bool run_until(const std::function<bool()> &pred, int timeout_ms) {
  auto trampoline = [](void *arg) -> int { return (*static_cast<const std::function<bool()> *>(arg))() ? 1 : 0; };
  void *arg = const_cast<std::function<bool()> *>(&pred);
  for (int waited = 0; waited < timeout_ms; waited += 20)
    if (zvrt_loop_run_until(trampoline, arg, 20)) return true;
  return pred();
}

}  // namespace zvsl
