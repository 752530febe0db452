#include "platform_svc/privbus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvtest {

std::string PrivateBus::default_config() {
  return ZVTEST_BUS_CONFIG;
}

PrivateBus::PrivateBus(const std::string &config) {
  if (const char *old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    saved_ = old;
    had_saved_ = true;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::string cfg = "--config-file=" + config;
  std::string print = "--print-address=" + std::to_string(fds[1]);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    // The daemon goes when the test process goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int keep = fcntl(fds[1], F_GETFD);
    fcntl(fds[1], F_SETFD, keep & ~FD_CLOEXEC);
    execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nosyslog", cfg.c_str(), print.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  close(fds[1]);
  std::string line;
  char buf[256];
  for (;;) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  size_t nl = line.find('\n');
  if (nl == std::string::npos) {
    std::fprintf(stderr, "privbus: dbus-daemon gave no address\n");
    stop();
    return;
  }
  address_ = line.substr(0, nl);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateBus::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

PrivateBus::~PrivateBus() {
  stop();
  if (had_saved_)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace zvtest
