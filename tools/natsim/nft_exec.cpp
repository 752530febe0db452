#include "nft_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace natsim {

namespace {

// Where nft lives; the first that exists is run.
constexpr const char *kNftPaths[] = {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"};

void close_pair(int p[2]) {
  for (int i = 0; i < 2; ++i)
    if (p[i] >= 0) close(p[i]);
}

}  // namespace

bool run_nft(const std::string &json, std::string &error, bool check_only) {
  const char *path = nullptr;
  for (const char *p : kNftPaths)
    if (access(p, X_OK) == 0) {
      path = p;
      break;
    }
  if (path == nullptr) {
    error = "nft not found";
    return false;
  }
  int in[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close_pair(in);
    close_pair(err);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close_pair(in);
    close_pair(err);
    return false;
  }
  if (pid == 0) {
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(err[1], STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    char *const run[] = {const_cast<char *>("nft"), const_cast<char *>("-j"), const_cast<char *>("-f"),
                         const_cast<char *>("-"), nullptr};
    char *const check[] = {const_cast<char *>("nft"), const_cast<char *>("-c"), const_cast<char *>("-j"),
                           const_cast<char *>("-f"),  const_cast<char *>("-"),  nullptr};
    char *const *argv = check_only ? check : run;
    char *const envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    execve(path, argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  // Write the batch and read what nft says at the same time, so that
  // neither side can block the other.
  size_t written = 0;
  std::string said;
  bool writing = true;
  for (;;) {
    pollfd fds[2] = {{err[0], POLLIN, 0}, {writing ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = write(in[1], json.data() + written, json.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = json.size();
      if (written == json.size()) {
        close(in[1]);
        in[1] = -1;
        writing = false;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[512];
      const ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0) {
        if (said.size() < 4096) said.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  for (char &c : said)
    if (c == '\n') c = ' ';
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    error = std::string("cannot run ") + path;
  else
    error = said.empty() ? "nft failed" : said;
  return false;
}

}  // namespace natsim
