#include "support/pcpsim/sim_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace zvtest {

namespace {

pcpsim::Time now() {
  return pcpsim::Time::from_ms(zvrt_clock_now_ms());
}

pcpsim::Endpoint endpoint_of(const csock_sockaddr *sa) {
  pcpsim::Endpoint e;
  inaddr a{};
  csock_sockaddr_get(sa, &a, &e.port);
  if (a.family == AF_INET) {
    uint32_t v = a.a.ip4;
    e.addr = pcpsim::v4_mapped(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  } else {
    std::memcpy(e.addr.data(), a.a.ip6, 16);
  }
  return e;
}

csock_sockaddr sockaddr_of(const pcpsim::Endpoint &e) {
  inaddr a{};
  if (pcpsim::is_v4_mapped(e.addr)) {
    a.family = AF_INET;
    const uint8_t *b = e.addr.data() + 12;
    a.a.ip4 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  } else {
    a.family = AF_INET6;
    std::memcpy(a.a.ip6, e.addr.data(), 16);
  }
  csock_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  csock_sockaddr_set_inaddr(&sa, &a, e.port);
  return sa;
}

}  // namespace

SimServer::SimServer(const std::string &host, uint16_t port) : engine_(pcpsim::Config{}, now()) {
  engine_.knobs().multicast_announce = false;  // the tests share the machine's groups
  inaddr a{};
  if (csock_str2inaddr(host.c_str(), &a) != 0) return;
  csock_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  csock_sockaddr_set_inaddr(&sa, &a, port);
  local_ = endpoint_of(&sa);
  sock_ = csock_dgramserver(&sa, 2048, 0, on_receive, on_free, nullptr, this);
}

SimServer::~SimServer() {
  if (sock_ != nullptr) csock_fastclose(sock_);
}

std::vector<pcpsim::Request> SimServer::maps() const {
  std::vector<pcpsim::Request> out;
  for (const auto &r : requests_)
    if (r.has_header && r.opcode == pcpsim::kOpMap) out.push_back(r);
  return out;
}

void SimServer::announce() {
  send(engine_.announce(now()));
}

void SimServer::restart() {
  send(engine_.restart(now()));
}

void SimServer::tick() {
  send(engine_.tick(now()));
}

void SimServer::on_receive(csock *, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len) {
  auto *self = static_cast<SimServer *>(arg);
  self->requests_.push_back(pcpsim::parse_request({buf, len}));
  self->send(self->engine_.receive({buf, len}, endpoint_of(from), self->local_, now()));
}

void SimServer::on_free(csock *, void *, const csock_sockaddr *, void *buf, size_t) {
  std::free(buf);
}

void SimServer::send(pcpsim::Output &&out) {
  for (const pcpsim::Datagram &d : out.sends) {
    if (d.to.port == 0 || d.from.port == 0) continue;  // a multicast group
    csock_sockaddr to = sockaddr_of(d.to);
    void *copy = std::malloc(d.bytes.size());
    if (copy == nullptr) continue;
    std::memcpy(copy, d.bytes.data(), d.bytes.size());
    csock_send_datagram(sock_, &to, copy, d.bytes.size());
  }
}

void serve_until_idle() {
  constexpr int kBusyLimit = 100000;
  int busy = 0;
  while (zvrt_loop_run_once() > 0)
    if (++busy == kBusyLimit) {
      ADD_FAILURE() << "the loop never went idle";
      return;
    }
}

}  // namespace zvtest
