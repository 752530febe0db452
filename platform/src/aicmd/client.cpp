// Client of the command sockets: finds the processes named by a pid or a
// program name in the socket directory, sends the command, copies the
// reply.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zvrt/aicmd.h"
#include "zvrt/log.h"

namespace {

constexpr int kTimeoutMs = 10000;
constexpr const char *kSuffix = ".ctl";

bool all_digits(const char *s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "<program>-<pid>.ctl" of the target: a pid matches any program, a
// program name any pid.
bool matches(const std::string &file, const char *target) {
  size_t sl = std::strlen(kSuffix);
  if (file.size() <= sl || file.compare(file.size() - sl, sl, kSuffix) != 0) return false;
  std::string stem = file.substr(0, file.size() - sl);
  size_t dash = stem.rfind('-');
  if (dash == std::string::npos || !all_digits(stem.c_str() + dash + 1, stem.size() - dash - 1)) return false;
  if (all_digits(target, std::strlen(target))) return stem.compare(dash + 1, std::string::npos, target) == 0;
  return stem.compare(0, dash, target) == 0 && dash == std::strlen(target);
}

std::vector<std::string> find_sockets(const char *dir, const char *target) {
  std::vector<std::string> out;
  DIR *d = opendir(dir);
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (matches(e->d_name, target)) out.push_back(std::string(dir) + "/" + e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool send_all(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Asks one process; the reply code, or -1 (logged).
int ask(const std::string &path, const char *command, FILE *out) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) return -1;
  std::memcpy(un.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    syserror("aicmd_client_run: socket");
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0) {
    syserror("aicmd_client_run: %s: connect failed", path.c_str());
    close(fd);
    return -1;
  }
  std::string line = std::string(command) + "\n";
  if (!send_all(fd, line)) {
    syserror("aicmd_client_run: %s: send failed", path.c_str());
    close(fd);
    return -1;
  }
  std::string reply;
  bool ended = false;
  long long deadline = now_ms() + kTimeoutMs;
  char buf[4096];
  while (!ended) {
    long long left = deadline - now_ms();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      if (left > 0 && errno == EINTR) continue;
      errmsg("aicmd_client_run: %s: no complete reply in time", path.c_str());
      break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errmsg("aicmd_client_run: %s: reply cut short", path.c_str());
      break;
    }
    const void *end = std::memchr(buf, 0, static_cast<size_t>(n));
    size_t take = end != nullptr ? static_cast<size_t>(static_cast<const char *>(end) - buf) : static_cast<size_t>(n);
    reply.append(buf, take);
    ended = end != nullptr;
  }
  close(fd);
  if (out != nullptr) {
    std::fwrite(reply.data(), 1, reply.size(), out);
    std::fflush(out);
  }
  if (!ended) return -1;
  char *rest = nullptr;
  long code = std::strtol(reply.c_str(), &rest, 10);
  if (rest == reply.c_str() || code < 0 || code > 999) {
    errmsg("aicmd_client_run: %s: reply without a status line", path.c_str());
    return -1;
  }
  return static_cast<int>(code);
}

}  // namespace

extern "C" ZVRT_API int aicmd_client_run(const char *target, const char *command, FILE *out) {
  if (target == nullptr || target[0] == 0 || std::strchr(target, '/') != nullptr || command == nullptr ||
      std::strchr(command, '\n') != nullptr) {
    bugmsg("aicmd_client_run: bad target or command");
    return -1;
  }
  const char *dir = aicmd_socket_dir();
  std::vector<std::string> sockets = find_sockets(dir, target);
  if (sockets.empty()) {
    errmsg("aicmd_client_run: no process %s serves commands in %s", target, dir);
    return -1;
  }
  int code = -1;
  for (const auto &path : sockets) {
    if (sockets.size() > 1 && out != nullptr) std::fprintf(out, "==> %s <==\n", path.c_str());
    int rc = ask(path, command, out);
    if (rc >= 0) code = rc;
  }
  return code;
}
