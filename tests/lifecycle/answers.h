// Answers of a simulated PCP server, built from the requests the harness
// captured, and delivered through the client's dispatch.
#pragma once

#include <cstdint>
#include <vector>

#include "harness.h"

namespace lifetest {

class Server {
 public:
  explicit Server(Harness &h) : h_(h), boot_s_(h.now() > 1000 ? h.now() - 1000 : 0) {}

  // The server's epoch time (seconds since its start).
  uint32_t epoch() const { return h_.now() - boot_s_; }
  // The server loses its state: its epoch starts again from 0.
  void restart() { boot_s_ = h_.now(); }

  // The answer to a captured MAP or PEER request: result code, lifetime,
  // assigned external port and IPv4 address (host order).
  std::vector<uint8_t> answer(const Request &req, uint8_t code, uint32_t lifetime, uint16_t eport = 40000,
                              uint32_t eaddr = 0xcb007101 /* 203.0.113.1 */) const;
  // An ANNOUNCE answer with the server's epoch.
  std::vector<uint8_t> announce() const;

  // Hands a message to the context's receive dispatch.
  static void deliver(pcpc_ctx *ctx, const std::vector<uint8_t> &msg);
  // Answers the request at once.
  void reply(const Request &req, uint8_t code, uint32_t lifetime) const {
    deliver(req.ctx, answer(req, code, lifetime));
  }

 private:
  Harness &h_;
  uint32_t boot_s_;
};

}  // namespace lifetest
