// pcpsim: a small PCP server. The protocol lives in the engine, the
// signals and the control interface in the shared serve loop; this file
// holds the UDP sockets and the output.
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
#include "common/clock.h"
#include "common/serve_loop.h"
#include "engine/control.h"
#include "engine/engine.h"
#include "engine/event_format.h"
#include "net.h"

namespace pcpsim {
namespace {

using simtool::monotonic_now;

class Server : simtool::Service {
 public:
  explicit Server(Args args) : args_(std::move(args)), origin_(monotonic_now()), engine_(make_config(), origin_) {
    engine_.knobs() = args_.knobs;
  }

  int run() { return simtool::serve("pcpsim", *this, args_.control_path, args_.pid_file, args_.read_stdin); }

 private:
  Config make_config() const;
  bool open_sockets() override;
  void close_sockets() override;
  void print(const Event &e);
  void note(const std::string &text) override;
  void emit(Output &&out);
  void send(const Datagram &d);
  void on_udp(const UdpSocket &s);
  void print_listening();
  void started() override {
    print_listening();
    announce();
  }

  void restart() override { emit(engine_.restart(monotonic_now())); }
  void announce() override { emit(engine_.announce(monotonic_now())); }
  void tick() override { emit(engine_.tick(monotonic_now())); }
  void watch(std::vector<pollfd> &fds) override;
  void serve(const pollfd *fds) override;
  simtool::ControlAnswer control(const std::string &line) override;

  Args args_;
  Time origin_;
  Engine engine_;
  std::vector<UdpSocket> sockets_;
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

bool Server::open_sockets() {
  for (const std::string &addr : args_.listen) {
    UdpSocket s;
    std::string error;
    if (!open_udp(addr, args_.port, args_.mcast_if, s, error)) {
      std::fprintf(stderr, "pcpsim: %s\n", error.c_str());
      return false;
    }
    sockets_.push_back(s);
  }
  return true;
}

void Server::close_sockets() {
  for (UdpSocket &s : sockets_) close(s.fd);
  sockets_.clear();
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

void Server::watch(std::vector<pollfd> &fds) {
  for (const UdpSocket &s : sockets_) fds.push_back({s.fd, POLLIN, 0});
}

void Server::serve(const pollfd *fds) {
  for (size_t i = 0; i < sockets_.size(); ++i)
    if (fds[i].revents & POLLIN) on_udp(sockets_[i]);
}

simtool::ControlAnswer Server::control(const std::string &line) {
  ControlReply reply = run_control(engine_, line, monotonic_now());
  note(simtool::control_note(line, reply.ok));
  emit(std::move(reply.output));
  return {std::move(reply.text), reply.quit};
}

}  // namespace
}  // namespace pcpsim

int main(int argc, char **argv) {
  return simtool::tool_main<pcpsim::Server>(argc, argv, "pcpsim", pcpsim::parse_args, pcpsim::usage);
}
