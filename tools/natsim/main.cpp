// natsim: the router's NAT for the netlink transport, in user space. The
// family and the table live in the engine, the signals and the control
// interface in the shared serve loop; this file holds the netlink socket,
// nftables and the output.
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
#include "common/clock.h"
#include "common/serve_loop.h"
#include "engine/control.h"
#include "engine/event_format.h"
#include "engine/nft_rules.h"
#include "engine/table.h"
#include "nft_exec.h"
#include "pcpsim/engine/event_format.h"

namespace natsim {
namespace {

using simtool::monotonic_now;

class Server : simtool::Service {
 public:
  explicit Server(Args args)
      : args_(std::move(args)), origin_(monotonic_now()), table_(args_.config, origin_, installer()) {
    table_.knobs() = args_.knobs;
  }
  int run() { return simtool::serve("natsim", *this, args_.control_path, args_.pid_file, args_.read_stdin); }

 private:
  Installer installer() {
    if (args_.nft_table.empty()) return {};
    return [this](const std::vector<Mapping> &maps, std::string &error) {
      return run_nft(nft_replace(args_.nft_table, maps), error);
    };
  }
  bool open_sockets() override;
  void close_sockets() override;
  void print(const Event &e);
  void note(const std::string &text) override;
  void emit(Output &&out);
  void on_netlink();
  bool may_change(const msghdr &mh) const;
  void print_listening();
  void started() override {
    print_listening();
    announce();
  }

  void restart() override { emit(table_.restart(monotonic_now())); }
  void announce() override { emit(table_.announce(monotonic_now())); }
  void tick() override { emit(table_.tick(monotonic_now())); }
  void watch(std::vector<pollfd> &fds) override { fds.push_back({nl_fd_, POLLIN, 0}); }
  void serve(const pollfd *fds) override {
    if (fds[0].revents & POLLIN) on_netlink();
  }
  simtool::ControlAnswer control(const std::string &line) override;

  Args args_;
  Time origin_;
  Table table_;
  int nl_fd_ = -1;
  bool table_made_ = false;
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

bool Server::open_sockets() {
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
  return true;
}

void Server::close_sockets() {
  if (table_made_) {
    std::string error;
    if (!run_nft(nft_delete(args_.nft_table), error))
      note("nft: table inet " + args_.nft_table + " not removed: " + error);
    else
      note("nft: table inet " + args_.nft_table + " removed");
    table_made_ = false;
  }
  if (nl_fd_ >= 0) close(nl_fd_);
  nl_fd_ = -1;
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

simtool::ControlAnswer Server::control(const std::string &line) {
  const std::string rules = args_.nft_table.empty() ? "" : nft_replace(args_.nft_table, table_.map_mappings());
  ControlReply reply = run_control(table_, line, monotonic_now(), rules);
  note(simtool::control_note(line, reply.ok));
  emit(std::move(reply.output));
  return {std::move(reply.text), reply.quit};
}

}  // namespace
}  // namespace natsim

int main(int argc, char **argv) {
  return simtool::tool_main<natsim::Server>(argc, argv, "natsim", natsim::parse_args, natsim::usage);
}
