// pcpc info: "show pcpinfo" of every process serving commands (or of the
// processes named), each reply under a line naming program and pid.
//
// Every process is asked at once on a non-blocking socket of its own, so
// one that hangs costs the wait once, not once per process. A socket file
// nobody listens on any more (its process is gone) and a process that does
// not answer in time are skipped with one line on stderr each.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "reply_text.h"

namespace pcpc {
namespace {

constexpr const char *kCommand = "show pcpinfo\n";

struct Asked {
  std::string program;
  long pid = 0;
  std::string path;
  int fd = -1;
  size_t sent = 0;
  bool connected = false;
  std::string bytes;
  Reply reply;
  bool done = false;  // answered or skipped
  bool answered = false;
};

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wanted(const std::string &target, const std::string &program, long pid) {
  if (target.empty()) return true;
  bool digits = std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? std::to_string(pid) == target : program == target;
}

std::vector<Asked> find_sockets(const char *dir, const std::string &target) {
  std::vector<Asked> found;
  DIR *d = opendir(dir);
  if (d == nullptr) return found;
  while (dirent *e = readdir(d)) {
    Asked a;
    if (!parse_socket_name(e->d_name, &a.program, &a.pid) || !wanted(target, a.program, a.pid)) continue;
    a.path = std::string(dir) + "/" + e->d_name;
    found.push_back(a);
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const Asked &x, const Asked &y) {
    return x.program != y.program ? x.program < y.program : x.pid < y.pid;
  });
  return found;
}

void skip(Asked *a, const std::string &why) {
  std::fprintf(stderr, "pcpc: %s[%ld]: %s, skipped\n", a->program.c_str(), a->pid, why.c_str());
  if (a->fd >= 0) close(a->fd);
  a->fd = -1;
  a->done = true;
}

// Connects (again, while the listener's queue is full); false once the
// process is done with.
void try_connect(Asked *a) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (a->path.size() >= sizeof un.sun_path) return skip(a, "socket path " + a->path + " too long");
  std::memcpy(un.sun_path, a->path.c_str(), a->path.size());
  if (a->fd < 0) a->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (a->fd < 0) return skip(a, std::string("socket: ") + std::strerror(errno));
  if (connect(a->fd, reinterpret_cast<sockaddr *>(&un), sizeof un) == 0) {
    a->connected = true;
    return;
  }
  int err = errno;
  if (err == EAGAIN || err == EINTR) return;  // tried again at the next round
  if (err == ECONNREFUSED || err == ENOENT) {
    bool alive = kill(static_cast<pid_t>(a->pid), 0) == 0 || errno == EPERM;
    return skip(a, "stale command socket " + a->path +
                       (alive ? " (nobody listens on it)" : " (process " + std::to_string(a->pid) + " is gone)"));
  }
  skip(a, "cannot connect to " + a->path + ": " + std::strerror(err));
}

void on_writable(Asked *a) {
  size_t len = std::strlen(kCommand);
  while (a->sent < len) {
    ssize_t n = send(a->fd, kCommand + a->sent, len - a->sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) return skip(a, std::string("cannot send the command: ") + std::strerror(errno));
    a->sent += static_cast<size_t>(n);
  }
}

void on_readable(Asked *a) {
  char buf[8192];
  for (;;) {
    ssize_t n = recv(a->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      if (a->bytes.find('\0') == std::string::npos)
        return skip(a, n == 0 ? "reply cut short" : std::string("receive failed: ") + std::strerror(errno));
      break;
    }
    a->bytes.append(buf, static_cast<size_t>(n));
    if (a->bytes.find('\0') != std::string::npos) break;
  }
  if (!parse_reply(a->bytes, &a->reply)) return skip(a, "reply without a status line");
  close(a->fd);
  a->fd = -1;
  a->done = a->answered = true;
}

void ask_all(std::vector<Asked> *all, int wait_secs) {
  long long deadline = now_ms() + wait_secs * 1000LL;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Asked *> who;
    bool pending_connect = false;
    for (auto &a : *all) {
      if (a.done) continue;
      if (!a.connected) try_connect(&a);
      if (a.done) continue;
      if (!a.connected) {
        pending_connect = true;
        continue;
      }
      short events = POLLIN;
      if (a.sent < std::strlen(kCommand)) events |= POLLOUT;
      fds.push_back({a.fd, events, 0});
      who.push_back(&a);
    }
    if (fds.empty() && !pending_connect) return;
    long long left = deadline - now_ms();
    if (left <= 0) break;
    int slice = pending_connect ? static_cast<int>(std::min<long long>(left, 50)) : static_cast<int>(left);
    int rc = poll(fds.data(), fds.size(), slice);
    if (rc < 0 && errno != EINTR) break;
    for (size_t i = 0; rc > 0 && i < fds.size(); i++) {
      if (fds[i].revents & POLLOUT) on_writable(who[i]);
      if (!who[i]->done && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) on_readable(who[i]);
    }
  }
  for (auto &a : *all)
    if (!a.done) skip(&a, "no answer within " + std::to_string(wait_secs) + " s");
}

void print_text(const Asked &a) {
  std::printf("=== %s[%ld] ===\n", printable(a.program).c_str(), a.pid);
  if (a.reply.code != 225) std::printf("(no pcpinfo: %d %s)\n", a.reply.code, printable(a.reply.status).c_str());
  std::fputs(printable(a.reply.text).c_str(), stdout);
  if (!a.reply.text.empty() && a.reply.text.back() != '\n') std::fputc('\n', stdout);
}

void print_json(const Asked &a) {
  std::string line = "{\"program\":" + json_string(a.program) + ",\"pid\":" + std::to_string(a.pid) +
                     ",\"code\":" + std::to_string(a.reply.code) + ",\"status\":" + json_string(a.reply.status) +
                     ",\"lines\":[";
  bool first = true;
  for (const auto &l : split_lines(a.reply.text)) {
    if (!first) line += ",";
    line += json_string(l);
    first = false;
  }
  std::printf("%s]}\n", line.c_str());
}

}  // namespace

int run_info(const Args &args) {
  const char *dir = aicmd_socket_dir();
  std::vector<Asked> all = find_sockets(dir, args.target);
  if (all.empty()) {
    std::string who = args.target.empty() ? "" : " " + printable(args.target);
    std::fprintf(stderr, "pcpc: no process%s serves commands in %s\n", who.c_str(), dir);
    return 1;
  }
  ask_all(&all, args.wait_secs);
  bool any = false;
  for (const auto &a : all) {
    if (!a.answered) continue;
    if (args.json) {
      print_json(a);
    } else {
      if (any) std::fputc('\n', stdout);
      print_text(a);
    }
    any = true;
  }
  std::fflush(stdout);
  return any ? 0 : 1;
}

}  // namespace pcpc
