// A second process for tests: this test executable started again, running
// only one named role in a fresh runtime, talking to the test through
// single bytes on a pair of pipes. It inherits the environment (a private
// bus's address, for one).
//
//   ZVTEST_PEER_ROLE(echo) { ...; return 0; }   defines a role; its result
//                                                is the peer's exit code
//   zvtest::Peer peer("echo");                   starts it
//
// The shared test main gives every process a /var/tmp of its own; a peer
// started with share_var_tmp takes its own away again and so sees the
// test's.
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

namespace zvtest {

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
  // Has a byte (or the end of the pipe) arrived?
  bool heard_something() {
    pollfd p{in_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 protected:
  int in_ = -1;
  int out_ = -1;
};

using PeerRole = int (*)(PeerLink &link);

inline std::map<std::string, PeerRole> &peer_roles() {
  static std::map<std::string, PeerRole> roles;
  return roles;
}

#define ZVTEST_PEER_ROLE(name)                                                        \
  int name##_role(zvtest::PeerLink &link);                                            \
  static const bool name##_known = (zvtest::peer_roles()[#name] = name##_role, true); \
  int name##_role(zvtest::PeerLink &link)

// In a peer process (ZVTEST_PEER names the role), runs the role once the
// test main has set the process up, and ends the process with its result.
class PeerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char *role = std::getenv("ZVTEST_PEER");
    if (role == nullptr) return;
    if (std::getenv("ZVTEST_PEER_SHARE_VAR_TMP") != nullptr && umount2("/var/tmp", MNT_DETACH) != 0) _exit(98);
    auto it = peer_roles().find(role);
    PeerLink link(4, 3);
    _exit(it == peer_roles().end() ? 99 : it->second(link));
  }
};
inline testing::Environment *const peer_environment = testing::AddGlobalTestEnvironment(new PeerEnvironment);

class Peer : public PeerLink {
 public:
  explicit Peer(const char *role, bool share_var_tmp = false) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0) return;
    if (pipe2(down, O_CLOEXEC) != 0) {
      close(up[0]);
      close(up[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Move both ends out of the way first, then to 3 and 4 (dup2 leaves
      // them open across exec).
      int w = fcntl(up[1], F_DUPFD, 10), r = fcntl(down[0], F_DUPFD, 10);
      if (w < 0 || r < 0 || dup2(w, 3) != 3 || dup2(r, 4) != 4) _exit(126);
      int null = open("/dev/null", O_WRONLY);  // the peer's own test report is noise
      if (null >= 0) dup2(null, 1);
      setenv("ZVTEST_PEER", role, 1);
      if (share_var_tmp) setenv("ZVTEST_PEER_SHARE_VAR_TMP", "1", 1);
      execl("/proc/self/exe", "zvtest-peer", "--gtest_filter=*", static_cast<char *>(nullptr));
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
  // The exit code (waits up to timeout_ms); -1 on timeout or a signal.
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

// Runs the thread's loop until pred() holds or timeout_ms passed, in short
// slices, so that what happens outside the loop (a peer's pipe) is seen too.
inline bool run_until(const std::function<bool()> &pred, int timeout_ms = 10000) {
  auto trampoline = [](void *arg) -> int { return (*static_cast<const std::function<bool()> *>(arg))() ? 1 : 0; };
  void *arg = const_cast<std::function<bool()> *>(&pred);
  for (int waited = 0; waited < timeout_ms; waited += 20)
    if (zvrt_loop_run_until(trampoline, arg, 20)) return true;
  return pred();
}

}  // namespace zvtest
