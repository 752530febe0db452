// The server side of the udp tests: a plain UDP socket on a loopback
// address (a test's own 127.0.x.y, port 5351 by default). pcpsim's engine
// as a server is support/pcpsim.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/support/wire_support.h"

namespace zvwire {

class UdpPeer {
 public:
  // Binds addr:port (IPv4 or IPv6 text); throws when it can't.
  explicit UdpPeer(const std::string &addr, uint16_t port = 5351);
  ~UdpPeer();
  UdpPeer(const UdpPeer &) = delete;
  UdpPeer &operator=(const UdpPeer &) = delete;

  // Sends to the last sender, or to `to` when given.
  void send(const Bytes &bytes);
  void send_to(const Bytes &bytes, const sockaddr_storage &to);
  // The next datagram, serving the client's loop meanwhile; nothing after
  // timeout_ms of real time.
  std::optional<Bytes> recv(int timeout_ms = 2000);
  // Datagrams that are there now, without waiting beyond a few loop runs.
  std::vector<Bytes> drain();
  const sockaddr_storage &last_from() const { return last_from_; }
  int fd() const { return fd_; }

 private:
  bool try_recv(Bytes *out);
  int fd_ = -1;
  sockaddr_storage last_from_{};
};

// Runs the client's loop (real IO) until pred() or timeout_ms.
bool run_until(const std::function<bool()> &pred, int timeout_ms = 2000);

}  // namespace zvwire
