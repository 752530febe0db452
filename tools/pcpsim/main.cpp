// pcpsim: a small PCP server. The protocol lives in the engine; this file
// holds the sockets, the signals, the control interface and the output.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "args.h"
#include "engine/control.h"
#include "engine/engine.h"
#include "engine/event_format.h"
#include "net.h"

namespace pcpsim {
namespace {

int g_signal_pipe[2] = {-1, -1};
constexpr size_t kMaxControlClients = 16;

void on_signal(int signo) {
  int saved = errno;
  auto b = static_cast<unsigned char>(signo);
  ssize_t rc = write(g_signal_pipe[1], &b, 1);
  (void)rc;
  errno = saved;
}

Time monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Time{static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000000)};
}

struct ControlClient {
  int fd = -1;
  std::string pending;  // bytes after the last complete line
};

class Server {
 public:
  explicit Server(Args args) : args_(std::move(args)), origin_(monotonic_now()), engine_(make_config(), origin_) {
    engine_.knobs() = args_.knobs;
  }

  int run();

 private:
  Config make_config() const;
  bool open_all();
  void close_all();
  void print(const Event &e);
  void note(const std::string &text);
  void emit(Output &&out);
  void send(const Datagram &d);
  void on_udp(const UdpSocket &s);
  void on_signal_pipe();
  void on_control_accept();
  // Feeds bytes to a line buffer; runs every complete line. False when the
  // peer is to be dropped.
  bool feed_lines(std::string &pending, const char *data, size_t n, int reply_fd);
  void run_command(const std::string &line, int reply_fd);
  void print_listening();

  Args args_;
  Time origin_;
  Engine engine_;
  std::vector<UdpSocket> sockets_;
  int control_fd_ = -1;
  std::vector<ControlClient> clients_;
  std::string stdin_pending_;
  bool stdin_open_ = false;
  bool stop_ = false;
};

// Multicast ANNOUNCE goes only to the groups of the families listened on.
Config Server::make_config() const {
  Config c = args_.config;
  bool v4 = false, v6 = false;
  for (const std::string &a : args_.listen) (a.find(':') != std::string::npos ? v6 : v4) = true;
  std::erase_if(c.announce_groups, [&](const Endpoint &g) { return is_v4_mapped(g.addr) ? !v4 : !v6; });
  return c;
}

void Server::print(const Event &e) {
  std::string line = args_.json ? format_json(e, origin_) : format_text(e, origin_);
  line += '\n';
  fputs(line.c_str(), stdout);
  fflush(stdout);
}

void Server::note(const std::string &text) {
  Event e;
  e.kind = EventKind::kNote;
  e.time = monotonic_now();
  e.text = text;
  print(e);
}

void Server::send(const Datagram &d) {
  std::string error;
  const bool to_v4 = is_v4_mapped(d.to.addr);
  if (d.from.port == 0) {
    // A multicast group: every socket of its family sends it.
    for (const UdpSocket &s : sockets_)
      if ((s.family == AF_INET) == to_v4 && !send_udp(s, d.to, d.bytes, error))
        note("multicast ANNOUNCE to " + endpoint_to_string(d.to) + " from " + endpoint_to_string(s.local) +
             " failed: " + error);
    return;
  }
  const UdpSocket *via = nullptr;
  for (const UdpSocket &s : sockets_)
    if (s.local == d.from) via = &s;
  if (via == nullptr)
    for (const UdpSocket &s : sockets_)
      if (!via && (s.family == AF_INET) == to_v4) via = &s;
  if (via == nullptr) {
    note("no socket to send to " + endpoint_to_string(d.to));
    return;
  }
  if (!send_udp(*via, d.to, d.bytes, error)) note("send to " + endpoint_to_string(d.to) + " failed: " + error);
}

void Server::emit(Output &&out) {
  // Send first: once a line is printed, what it tells has happened.
  for (const Datagram &d : out.sends) send(d);
  for (const Event &e : out.events) print(e);
}

bool Server::open_all() {
  for (const std::string &addr : args_.listen) {
    UdpSocket s;
    std::string error;
    if (!open_udp(addr, args_.port, args_.mcast_if, s, error)) {
      std::fprintf(stderr, "pcpsim: %s\n", error.c_str());
      return false;
    }
    sockets_.push_back(s);
  }
  if (!args_.control_path.empty()) {
    std::string error;
    control_fd_ = open_control_listener(args_.control_path, error);
    if (control_fd_ < 0) {
      std::fprintf(stderr, "pcpsim: %s\n", error.c_str());
      return false;
    }
  }
  if (!args_.pid_file.empty()) {
    std::ofstream f(args_.pid_file);
    f << getpid() << "\n";
    if (!f) {
      std::fprintf(stderr, "pcpsim: cannot write %s\n", args_.pid_file.c_str());
      return false;
    }
  }
  // Standard input stays blocking (it may be the terminal the shell shares);
  // it is read only after poll says there is something.
  stdin_open_ = args_.read_stdin;
  return true;
}

void Server::close_all() {
  for (UdpSocket &s : sockets_) close(s.fd);
  sockets_.clear();
  for (ControlClient &c : clients_) close(c.fd);
  clients_.clear();
  if (control_fd_ >= 0) {
    close(control_fd_);
    unlink(args_.control_path.c_str());
  }
  if (!args_.pid_file.empty()) unlink(args_.pid_file.c_str());
}

void Server::print_listening() {
  std::vector<std::string> addrs;
  for (const UdpSocket &s : sockets_) addrs.push_back(endpoint_to_string(s.local));
  const Knobs &k = engine_.knobs();
  const Config &c = engine_.config();
  if (args_.json) {
    std::string line = "{\"t\":0.000,\"event\":\"listening\",\"addresses\":[";
    for (size_t i = 0; i < addrs.size(); ++i) line += (i ? "," : "") + json_string(addrs[i]);
    line += "],\"external\":[" + json_string(addr_to_string(c.external_v4)) + "," +
            json_string(addr_to_string(c.external_v6)) + "]";
    line += ",\"min_lifetime\":" + std::to_string(k.min_lifetime) +
            ",\"max_lifetime\":" + std::to_string(k.max_lifetime) + ",\"pid\":" + std::to_string(getpid()) + "}\n";
    fputs(line.c_str(), stdout);
    fflush(stdout);
    return;
  }
  std::string text = "listening on";
  for (size_t i = 0; i < addrs.size(); ++i) text += (i ? ", " : " ") + addrs[i];
  text += "; external " + addr_to_string(c.external_v4) + " and " + addr_to_string(c.external_v6);
  text += "; lifetime " + std::to_string(k.min_lifetime) + " to " + std::to_string(k.max_lifetime);
  text += "; pid " + std::to_string(getpid());
  note(text);
}

void Server::on_udp(const UdpSocket &s) {
  std::vector<uint8_t> bytes;
  Endpoint from;
  // A few datagrams per wakeup keep one busy socket from starving the rest.
  for (int i = 0; i < 32 && receive_udp(s, bytes, from); ++i)
    emit(engine_.receive(bytes, from, s.local, monotonic_now()));
}

void Server::on_signal_pipe() {
  unsigned char b = 0;
  while (read(g_signal_pipe[0], &b, 1) == 1) {
    if (b == SIGUSR1) {
      note("SIGUSR1: restart");
      emit(engine_.restart(monotonic_now()));
    } else if (b == SIGUSR2) {
      note("SIGUSR2: announce");
      emit(engine_.announce(monotonic_now()));
    } else {
      note(std::string(b == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
      stop_ = true;
    }
  }
}

void Server::run_command(const std::string &line, int reply_fd) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  ControlReply reply = run_control(engine_, line, monotonic_now());
  std::string shown = line.substr(0, 80);
  for (char &ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
  note("control: " + shown + (reply.ok ? "" : " (refused)"));
  emit(std::move(reply.output));
  std::string text = reply.text + "\n";
  if (reply_fd < 0) {
    fputs(text.c_str(), stderr);
  } else {
    // Replies are small; a client that does not read loses its reply.
    ssize_t rc = ::send(reply_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)rc;
  }
  if (reply.quit) stop_ = true;
}

bool Server::feed_lines(std::string &pending, const char *data, size_t n, int reply_fd) {
  pending.append(data, n);
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    run_command(line, reply_fd);
  }
  return pending.size() <= 4096;  // a line that long is no command
}

void Server::on_control_accept() {
  int fd = accept(control_fd_, nullptr, nullptr);
  if (fd < 0) return;
  if (clients_.size() >= kMaxControlClients) {
    close(fd);
    return;
  }
  set_nonblocking(fd);
  clients_.push_back(ControlClient{fd, {}});
}

int Server::run() {
  if (pipe(g_signal_pipe) != 0) {
    std::perror("pcpsim: pipe");
    return 1;
  }
  set_nonblocking(g_signal_pipe[0]);
  set_nonblocking(g_signal_pipe[1]);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!open_all()) {
    close_all();
    return 1;
  }
  print_listening();
  emit(engine_.announce(monotonic_now()));

  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    for (const UdpSocket &s : sockets_) fds.push_back({s.fd, POLLIN, 0});
    const size_t control_at = fds.size();
    if (control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
    const size_t clients_at = fds.size();
    for (const ControlClient &c : clients_) fds.push_back({c.fd, POLLIN, 0});
    const size_t stdin_at = fds.size();
    if (stdin_open_) fds.push_back({STDIN_FILENO, POLLIN, 0});

    // Wake at the next whole second, when mappings may run out.
    int timeout = 1000 - static_cast<int>(monotonic_now().ms);
    int rc = poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
      std::perror("pcpsim: poll");
      break;
    }
    emit(engine_.tick(monotonic_now()));
    if (rc <= 0) continue;

    if (fds[0].revents & POLLIN) on_signal_pipe();
    for (size_t i = 0; i < sockets_.size(); ++i)
      if (fds[1 + i].revents & POLLIN) on_udp(sockets_[i]);
    std::vector<ControlClient> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
      ControlClient &c = clients_[i];
      bool keep = true;
      if (fds[clients_at + i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[1024];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0)
          keep = feed_lines(c.pending, buf, static_cast<size_t>(n), c.fd);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
          keep = false;
      }
      if (keep)
        kept.push_back(std::move(c));
      else
        close(c.fd);
    }
    clients_ = std::move(kept);
    if (control_fd_ >= 0 && (fds[control_at].revents & POLLIN)) on_control_accept();
    if (stdin_open_ && (fds[stdin_at].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[1024];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        if (!feed_lines(stdin_pending_, buf, static_cast<size_t>(n), -1)) stdin_pending_.clear();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        stdin_open_ = false;  // end of input: keep serving
      }
    }
  }
  close_all();
  return 0;
}

}  // namespace
}  // namespace pcpsim

int main(int argc, char **argv) {
  std::vector<std::string> argv_list(argv, argv + argc);
  pcpsim::ArgsResult parsed = pcpsim::parse_args(argv_list);
  if (!parsed.ok) {
    std::fprintf(stderr, "pcpsim: %s\n", parsed.error.c_str());
    return 2;
  }
  if (parsed.args.help) {
    std::fputs(pcpsim::usage().c_str(), stdout);
    return 0;
  }
  pcpsim::Server server(std::move(parsed.args));
  return server.run();
}
