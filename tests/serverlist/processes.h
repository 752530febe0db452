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

#include "support/peer_process.h"

namespace zvsl {

// The peer machinery is zvtest::Peer (support/peer_process.h); server
// list peers share the test's /var/tmp.
using zvtest::PeerLink;
#define ZVSL_PEER_ROLE(name) ZVTEST_PEER_ROLE(name)
class Peer : public zvtest::Peer {
 public:
  explicit Peer(const char *role) : zvtest::Peer(role, true) {}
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

using zvtest::run_until;

}  // namespace zvsl
