#include "common/serve_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace simtool {

namespace {

int g_signal_pipe[2] = {-1, -1};
constexpr size_t kMaxControlClients = 16;

void on_signal(int signo) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(signo);
  const ssize_t rc = write(g_signal_pipe[1], &b, 1);
  (void)rc;
  errno = saved;
}

uint32_t ms_of_second() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

}  // namespace

std::string control_note(const std::string &line, bool ok) {
  std::string shown = line.substr(0, 80);
  for (char &ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
  return "control: " + shown + (ok ? "" : " (refused)");
}

int open_control_listener(const std::string &path, std::string &error) {
  sockaddr_un sun{};
  if (path.size() >= sizeof sun.sun_path) {
    error = "control socket path too long: " + path;
    return -1;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return -1;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.c_str(), path.size());
  if (bind(fd, reinterpret_cast<const sockaddr *>(&sun), sizeof sun) != 0 || listen(fd, 8) != 0) {
    error = "control socket " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ServeLoop::catch_signals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "%s: pipe: %s\n", tool_, std::strerror(errno));
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

bool ServeLoop::open(const std::string &control_path, const std::string &pid_file, bool read_stdin) {
  if (!control_path.empty()) {
    std::string error;
    control_fd_ = open_control_listener(control_path, error);
    if (control_fd_ < 0) {
      std::fprintf(stderr, "%s: %s\n", tool_, error.c_str());
      return false;
    }
    control_path_ = control_path;
  }
  if (!pid_file.empty()) {
    pid_file_ = pid_file;
    std::ofstream f(pid_file);
    f << getpid() << "\n";
    if (!f) {
      std::fprintf(stderr, "%s: cannot write %s\n", tool_, pid_file.c_str());
      return false;
    }
  }
  // Standard input stays blocking (it may be the terminal the shell shares);
  // it is read only after poll says there is something.
  stdin_open_ = read_stdin;
  return true;
}

void ServeLoop::close() {
  for (Client &c : clients_) ::close(c.fd);
  clients_.clear();
  if (control_fd_ >= 0) {
    ::close(control_fd_);
    control_fd_ = -1;
    unlink(control_path_.c_str());
  }
  if (!pid_file_.empty()) unlink(pid_file_.c_str());
}

void ServeLoop::on_signals() {
  unsigned char b = 0;
  while (read(g_signal_pipe[0], &b, 1) == 1) {
    if (b == SIGUSR1) {
      service_.note("SIGUSR1: restart");
      service_.restart();
    } else if (b == SIGUSR2) {
      service_.note("SIGUSR2: announce");
      service_.announce();
    } else {
      service_.note(std::string(b == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
      stop_ = true;
    }
  }
}

void ServeLoop::run_command(const std::string &line, int reply_fd) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  ControlAnswer reply = service_.control(line);
  const std::string text = reply.text + "\n";
  if (reply_fd < 0) {
    fputs(text.c_str(), stderr);
  } else {
    // Replies are small; a client that does not read loses its reply.
    const ssize_t rc = ::send(reply_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)rc;
  }
  if (reply.quit) stop_ = true;
}

bool ServeLoop::feed_lines(std::string &pending, const char *data, size_t n, int reply_fd) {
  pending.append(data, n);
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    run_command(line, reply_fd);
  }
  return pending.size() <= 4096;  // a line that long is no command
}

void ServeLoop::on_accept() {
  const int fd = accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (clients_.size() >= kMaxControlClients) {
    ::close(fd);
    return;
  }
  clients_.push_back(Client{fd, {}});
}

void ServeLoop::serve_clients(const pollfd *fds) {
  std::vector<Client> kept;
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client &c = clients_[i];
    bool keep = true;
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[1024];
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0)
        keep = feed_lines(c.pending, buf, static_cast<size_t>(n), c.fd);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        keep = false;
    }
    if (keep)
      kept.push_back(std::move(c));
    else
      ::close(c.fd);
  }
  clients_ = std::move(kept);
}

void ServeLoop::serve_stdin() {
  char buf[1024];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n > 0) {
    if (!feed_lines(stdin_pending_, buf, static_cast<size_t>(n), -1)) stdin_pending_.clear();
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    stdin_open_ = false;  // end of input: keep serving
  }
}

void ServeLoop::run() {
  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    service_.watch(fds);
    const size_t control_at = fds.size();
    if (control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
    const size_t clients_at = fds.size();
    for (const Client &c : clients_) fds.push_back({c.fd, POLLIN, 0});
    const size_t stdin_at = fds.size();
    if (stdin_open_) fds.push_back({STDIN_FILENO, POLLIN, 0});

    // Wake at the next whole second, when mappings may run out.
    const int timeout = 1000 - static_cast<int>(ms_of_second());
    const int rc = poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
      std::fprintf(stderr, "%s: poll: %s\n", tool_, std::strerror(errno));
      break;
    }
    service_.tick();
    if (rc <= 0) continue;

    if (fds[0].revents & POLLIN) on_signals();
    service_.serve(fds.data() + 1);
    serve_clients(fds.data() + clients_at);
    if (control_fd_ >= 0 && (fds[control_at].revents & POLLIN)) on_accept();
    if (stdin_open_ && (fds[stdin_at].revents & (POLLIN | POLLHUP | POLLERR))) serve_stdin();
  }
}

int serve(const char *tool, Service &service, const std::string &control_path, const std::string &pid_file,
          bool read_stdin) {
  ServeLoop loop(tool, service);
  if (!loop.catch_signals()) return 1;
  if (!service.open_sockets() || !loop.open(control_path, pid_file, read_stdin)) {
    service.close_sockets();
    loop.close();
    return 1;
  }
  service.started();
  loop.run();
  service.close_sockets();
  loop.close();
  return 0;
}

}  // namespace simtool
