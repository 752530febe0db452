// Asks this process's command registry from another process: runs the
// services' test peer (`svc_peer cmd TARGET COMMAND`) while this thread's
// loop serves the command; its output is the reply and then "code <n>".
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <string>

namespace zvtest {

inline std::string ask_from_peer(const char *peer_path, const std::string &target, const std::string &command) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl(peer_path, peer_path, "cmd", target.c_str(), command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  struct wait_state {
    pid_t pid;
    bool done;
  } w{child, false};
  zvrt_loop_run_until(
      [](void *v) {
        auto *x = static_cast<wait_state *>(v);
        x->done = waitpid(x->pid, nullptr, WNOHANG) == x->pid;
        return x->done ? 1 : 0;
      },
      &w, 15000);
  if (!w.done) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

}  // namespace zvtest
