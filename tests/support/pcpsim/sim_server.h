// pcpsim's engine as a PCP server inside a test: a datagram socket on a
// loopback address served by the test thread's own event loop, on the
// thread's clock (the manual one when the test set it), answering only by
// unicast. It keeps every request it received, parsed.
#pragma once

#include <zvrt/zvrt.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"

namespace zvtest {

class SimServer {
 public:
  // Binds host:port (IPv4 or IPv6 text); ok() says whether it could.
  explicit SimServer(const std::string &host, uint16_t port = 5351);
  ~SimServer();
  SimServer(const SimServer &) = delete;
  SimServer &operator=(const SimServer &) = delete;

  bool ok() const { return sock_ != nullptr; }
  pcpsim::Engine &engine() { return engine_; }
  // Every datagram received so far, parsed; maps(): the MAP requests among
  // them (lifetime 0 ones too).
  const std::vector<pcpsim::Request> &requests() const { return requests_; }
  std::vector<pcpsim::Request> maps() const;

  // The engine's unsolicited ANNOUNCE, restart (which announces) and
  // expiry at the thread's current time, sent.
  void announce();
  void restart();
  void tick();

 private:
  static void on_receive(csock *, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len);
  static void on_free(csock *, void *, const csock_sockaddr *, void *buf, size_t);
  void send(pcpsim::Output &&out);

  pcpsim::Engine engine_;
  pcpsim::Endpoint local_;
  csock *sock_ = nullptr;
  std::vector<pcpsim::Request> requests_;
};

// Serves the thread's sockets until a pass of its loop runs no callback
// (loopback delivers at once, so nothing is left on its way). A loop that
// never goes idle (something answering itself) fails the test instead of
// hanging it.
void serve_until_idle();

}  // namespace zvtest
