// natsim: the router's NAT for the netlink transport, in user space. The
// family and the table live in the engine; this file holds the netlink
// and control sockets, nftables, the signals and the output.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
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
#include <string>
#include <vector>

#include "args.h"
#include "engine/control.h"
#include "engine/event_format.h"
#include "engine/nft_rules.h"
#include "engine/table.h"
#include "nft_exec.h"
#include "pcpsim/engine/event_format.h"

namespace natsim {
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

Time monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Time{static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000000)};
}

struct ControlClient {
  int fd = -1;
  std::string pending;
};

class Server {
 public:
  explicit Server(Args args)
      : args_(std::move(args)), origin_(monotonic_now()), table_(args_.config, origin_, installer()) {
    table_.knobs() = args_.knobs;
  }
  int run();

 private:
  Installer installer() {
    if (args_.nft_table.empty()) return {};
    return [this](const std::vector<Mapping> &maps, std::string &error) {
      return run_nft(nft_replace(args_.nft_table, maps), error);
    };
  }
  bool open_all();
  void close_all();
  void print(const Event &e);
  void note(const std::string &text);
  void emit(Output &&out);
  void on_netlink();
  bool may_change(const msghdr &mh) const;
  void on_signal_pipe();
  void on_control_accept();
  bool feed_lines(std::string &pending, const char *data, size_t n, int reply_fd);
  void run_command(const std::string &line, int reply_fd);
  void print_listening();

  Args args_;
  Time origin_;
  Table table_;
  int nl_fd_ = -1;
  bool table_made_ = false;
  int control_fd_ = -1;
  std::vector<ControlClient> clients_;
  std::string stdin_pending_;
  bool stdin_open_ = false;
  bool stop_ = false;
};

void Server::print(const Event &e) {
  std::string line = args_.json ? format_json(e, origin_) : format_text(e, origin_);
  line += '\n';
  fputs(line.c_str(), stdout);
  fflush(stdout);
}

void Server::note(const std::string &text) {
  Event e = make_event(EventKind::kNote, monotonic_now(), 0, text);
  print(e);
}

void Server::emit(Output &&out) {
  // Send first: once a line is printed, what it tells has happened.
  for (const Send &s : out.sends) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (s.multicast)
      to.nl_groups = 1u << (kGroupId - 1);
    else
      to.nl_pid = s.to;
    const ssize_t n = sendto(nl_fd_, s.bytes.data(), s.bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // A multicast is delivered to the group and then refused as unicast to
    // port 0, which nobody holds on this protocol: only the delivery counts.
    if (n < 0 && !(s.multicast && (errno == ECONNREFUSED || errno == EINVAL)))
      note(std::string("send to ") + (s.multicast ? "the group" : "port " + std::to_string(s.to)) +
           " failed: " + std::strerror(errno));
  }
  for (const Event &e : out.events) print(e);
}

int open_control_listener(const std::string &path, std::string &error) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    error = "control socket path too long: " + path;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("control socket: ") + std::strerror(errno);
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    error = "control socket " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool Server::open_all() {
  nl_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_USERSOCK);
  if (nl_fd_ < 0) {
    std::fprintf(stderr, "natsim: netlink socket: %s\n", std::strerror(errno));
    return false;
  }
  const int on = 1;
  if (setsockopt(nl_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    std::fprintf(stderr, "natsim: SO_PASSCRED: %s\n", std::strerror(errno));
    return false;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = args_.port;
  if (bind(nl_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "natsim: netlink port %u: %s%s\n", args_.port, std::strerror(errno),
                 errno == EADDRINUSE ? " (another natsim in this network namespace?)" : "");
    return false;
  }
  if (!args_.nft_table.empty()) {
    std::string error;
    if (!run_nft(nft_create(args_.nft_table), error)) {
      std::fprintf(stderr, "natsim: nft: table inet %s: %s\n", args_.nft_table.c_str(), error.c_str());
      return false;
    }
    table_made_ = true;
  }
  if (!args_.control_path.empty()) {
    std::string error;
    control_fd_ = open_control_listener(args_.control_path, error);
    if (control_fd_ < 0) {
      std::fprintf(stderr, "natsim: %s\n", error.c_str());
      return false;
    }
  }
  if (!args_.pid_file.empty()) {
    std::ofstream f(args_.pid_file);
    f << getpid() << "\n";
    if (!f) {
      std::fprintf(stderr, "natsim: cannot write %s\n", args_.pid_file.c_str());
      return false;
    }
  }
  stdin_open_ = args_.read_stdin;
  return true;
}

void Server::close_all() {
  if (table_made_) {
    std::string error;
    if (!run_nft(nft_delete(args_.nft_table), error))
      note("nft: table inet " + args_.nft_table + " not removed: " + error);
    else
      note("nft: table inet " + args_.nft_table + " removed");
    table_made_ = false;
  }
  if (nl_fd_ >= 0) close(nl_fd_);
  for (ControlClient &c : clients_) close(c.fd);
  clients_.clear();
  if (control_fd_ >= 0) {
    close(control_fd_);
    unlink(args_.control_path.c_str());
  }
  if (!args_.pid_file.empty()) unlink(args_.pid_file.c_str());
}

void Server::print_listening() {
  const Knobs &k = table_.knobs();
  const Config &c = table_.config();
  char port[16];
  std::snprintf(port, sizeof port, "0x%08x", args_.port);
  if (args_.json) {
    std::string line =
        "{\"t\":0.000,\"event\":\"listening\",\"netlink_port\":" + std::to_string(args_.port) + ",\"family\":\"" +
        kFamilyName + "\",\"family_id\":" + std::to_string(kFamilyId) + ",\"group\":\"" + kGroupName +
        "\",\"external\":[" + pcpsim::json_string(pcpsim::addr_to_string(c.external_v4)) + "," +
        pcpsim::json_string(pcpsim::addr_to_string(c.external_v6)) + "]" +
        ",\"min_lifetime\":" + std::to_string(k.min_lifetime) + ",\"max_lifetime\":" + std::to_string(k.max_lifetime) +
        ",\"nft_table\":" + (args_.nft_table.empty() ? "null" : pcpsim::json_string("inet " + args_.nft_table)) +
        ",\"pid\":" + std::to_string(getpid()) + "}\n";
    fputs(line.c_str(), stdout);
    fflush(stdout);
    return;
  }
  std::string text = std::string("listening on netlink port ") + port + " (NETLINK_USERSOCK), family \"" + kFamilyName +
                     "\" group \"" + kGroupName + "\"; external " + pcpsim::addr_to_string(c.external_v4) + " and " +
                     pcpsim::addr_to_string(c.external_v6) + "; lifetime " + std::to_string(k.min_lifetime) + " to " +
                     std::to_string(k.max_lifetime);
  if (!args_.nft_table.empty()) text += "; nftables table inet " + args_.nft_table;
  text += "; pid " + std::to_string(getpid());
  note(text);
}

// With rules to program (natsim runs as root then), only root and
// natsim's own user may change mappings, as the kernel's family allows
// its commands only with CAP_NET_ADMIN; otherwise anyone may.
bool Server::may_change(const msghdr &mh) const {
  if (args_.nft_table.empty()) return true;
  auto *m = const_cast<msghdr *>(&mh);
  for (cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    ucred cred;
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    return cred.uid == 0 || cred.uid == getuid();
  }
  return false;
}

void Server::on_netlink() {
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < 32; ++i) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(nl_fd_, &mh, MSG_DONTWAIT);
    const socklen_t fromlen = mh.msg_namelen;
    if (n < 0) {
      if (errno == ENOBUFS) {
        note("netlink receive buffer overrun, commands were lost");
        continue;
      }
      return;
    }
    if (fromlen != sizeof from || from.nl_pid == args_.port) continue;
    emit(table_.receive(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), from.nl_pid, monotonic_now(),
                        may_change(mh)));
  }
}

void Server::on_signal_pipe() {
  unsigned char b = 0;
  while (read(g_signal_pipe[0], &b, 1) == 1) {
    if (b == SIGUSR1) {
      note("SIGUSR1: restart");
      emit(table_.restart(monotonic_now()));
    } else if (b == SIGUSR2) {
      note("SIGUSR2: announce");
      emit(table_.announce(monotonic_now()));
    } else {
      note(std::string(b == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
      stop_ = true;
    }
  }
}

void Server::run_command(const std::string &line, int reply_fd) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  const std::string rules = args_.nft_table.empty() ? "" : nft_replace(args_.nft_table, table_.map_mappings());
  ControlReply reply = run_control(table_, line, monotonic_now(), rules);
  std::string shown = line.substr(0, 80);
  for (char &ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
  note("control: " + shown + (reply.ok ? "" : " (refused)"));
  emit(std::move(reply.output));
  const std::string text = reply.text + "\n";
  if (reply_fd < 0) {
    fputs(text.c_str(), stderr);
  } else {
    const ssize_t rc = ::send(reply_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)rc;
  }
  if (reply.quit) stop_ = true;
}

bool Server::feed_lines(std::string &pending, const char *data, size_t n, int reply_fd) {
  pending.append(data, n);
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    run_command(line, reply_fd);
  }
  return pending.size() <= 4096;
}

void Server::on_control_accept() {
  const int fd = accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (clients_.size() >= kMaxControlClients) {
    close(fd);
    return;
  }
  clients_.push_back(ControlClient{fd, {}});
}

int Server::run() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("natsim: pipe");
    return 1;
  }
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
  emit(table_.announce(monotonic_now()));

  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    fds.push_back({nl_fd_, POLLIN, 0});
    const size_t control_at = fds.size();
    if (control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
    const size_t clients_at = fds.size();
    for (const ControlClient &c : clients_) fds.push_back({c.fd, POLLIN, 0});
    const size_t stdin_at = fds.size();
    if (stdin_open_) fds.push_back({STDIN_FILENO, POLLIN, 0});

    // Wake at the next whole second, when mappings may run out.
    const int timeout = 1000 - static_cast<int>(monotonic_now().ms);
    const int rc = poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) {
      std::perror("natsim: poll");
      break;
    }
    emit(table_.tick(monotonic_now()));
    if (rc <= 0) continue;

    if (fds[0].revents & POLLIN) on_signal_pipe();
    if (fds[1].revents & POLLIN) on_netlink();
    std::vector<ControlClient> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
      ControlClient &c = clients_[i];
      bool keep = true;
      if (fds[clients_at + i].revents & (POLLIN | POLLHUP | POLLERR)) {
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
        close(c.fd);
    }
    clients_ = std::move(kept);
    if (control_fd_ >= 0 && (fds[control_at].revents & POLLIN)) on_control_accept();
    if (stdin_open_ && (fds[stdin_at].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[1024];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        if (!feed_lines(stdin_pending_, buf, static_cast<size_t>(n), -1)) stdin_pending_.clear();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        stdin_open_ = false;
      }
    }
  }
  close_all();
  return 0;
}

}  // namespace
}  // namespace natsim

int main(int argc, char **argv) {
  const std::vector<std::string> argv_list(argv, argv + argc);
  natsim::ArgsResult parsed = natsim::parse_args(argv_list);
  if (!parsed.ok) {
    std::fprintf(stderr, "natsim: %s\n", parsed.error.c_str());
    return 2;
  }
  if (parsed.args.help) {
    std::fputs(natsim::usage().c_str(), stdout);
    return 0;
  }
  natsim::Server server(std::move(parsed.args));
  return server.run();
}
