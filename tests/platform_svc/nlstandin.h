// A user-space stand-in of a generic-netlink kernel family, for tests.
//
// The kernel module that offers the family does not exist on test hosts.
// NlStandin plays its part over the same socket calls: it binds an
// AF_NETLINK socket of protocol NETLINK_USERSOCK (protocol()) at a port of
// its own and,
// on a thread of its own,
//   - answers the controller's CTRL_CMD_GETFAMILY for its family (id,
//     version, header size, number of attributes, multicast groups) and
//     refuses other names with ENOENT, as the kernel does;
//   - keeps every request of its family for the test (wait_request) and,
//     when a responder is set, answers it at once;
//   - sends each reply and then its acknowledgement as separate datagrams,
//     as the kernel does;
//   - multicasts announcements to a group (multicast).
// use() points the runtime's generic-netlink client of this process at it
// (protocol() and the stand-in's port), before genetlink_init.
//
// NlMessage builds messages of a family (header, generic-netlink header,
// family header, attributes, nests) for replies and announcements.
#pragma once

#include <linux/netlink.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zvtest {

class NlMessage {
 public:
  // A message of `type` with the generic-netlink header {cmd, version} and
  // `hdrsize` zero bytes of family header.
  NlMessage(uint16_t type, uint8_t cmd, uint8_t version = 1, size_t hdrsize = 0, uint16_t flags = 0);

  NlMessage &u8(uint16_t type, uint8_t v) { return put(type, &v, 1); }
  NlMessage &u16(uint16_t type, uint16_t v) { return put(type, &v, 2); }
  NlMessage &u32(uint16_t type, uint32_t v) { return put(type, &v, 4); }
  NlMessage &flag(uint16_t type) { return put(type, nullptr, 0); }
  NlMessage &put(uint16_t type, const void *data, size_t len);
  // A nest: its members follow until end_nest.
  NlMessage &begin_nest(uint16_t type);
  NlMessage &end_nest();

  const std::vector<uint8_t> &bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
  std::vector<size_t> nests_;
  void set_len();
};

struct NlGroup {
  std::string name;
  uint32_t id;
};

// The family the stand-in plays.
struct NlFamily {
  std::string name = "pcp";
  uint16_t id = 0x2a;
  uint32_t version = 1;
  uint32_t hdrsize = 0;
  uint32_t maxattr = 24;
  std::vector<NlGroup> groups = {{"pcpannounce", 3}};
};

class NlStandin {
 public:
  using group_def = NlGroup;
  using family_def = NlFamily;
  // A request as received: its bytes and the port it came from.
  struct request {
    std::vector<uint8_t> bytes;
    uint32_t from = 0;
    const nlmsghdr *header() const { return reinterpret_cast<const nlmsghdr *>(bytes.data()); }
  };
  // Answers a request: the reply messages to send (their sequence number
  // and port are filled in), possibly none; the acknowledgement follows.
  using responder = std::function<std::vector<std::vector<uint8_t>>(const request &)>;

  // Binds at `port` (0: unique_port()) and starts the thread.
  NlStandin() : NlStandin(NlFamily()) {}
  explicit NlStandin(NlFamily def, uint32_t port = 0);
  ~NlStandin();
  NlStandin(const NlStandin &) = delete;
  NlStandin &operator=(const NlStandin &) = delete;

  // A port no other process's stand-in uses (derived from the pid).
  static uint32_t unique_port();
  // The netlink protocol stand-ins and their clients use in this process.
  static int protocol();

  bool ok() const { return fd_ >= 0; }
  uint32_t port() const { return port_; }
  const family_def &family() const { return def_; }
  // Makes this process's generic-netlink clients talk to the stand-in.
  void use() const;

  void set_responder(responder r);
  // The next request of the family not yet taken; false after timeout_ms.
  bool wait_request(request *out, int timeout_ms);
  // Sends `reply` as the answer to `req` (sequence number and port taken
  // from it), then the acknowledgement.
  bool reply(const request &req, std::vector<uint8_t> reply_msg);
  // Sends `msg` to the multicast group (1..32).
  bool multicast(uint32_t group, std::vector<uint8_t> msg);
  // Number of family lookups answered or refused so far.
  unsigned lookups() const;

 private:
  family_def def_;
  uint32_t port_ = 0;
  int fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<request> requests_;
  responder responder_;
  unsigned lookups_ = 0;

  void run();
  void on_message(const nlmsghdr *nlh, uint32_t from);
  void answer_lookup(const nlmsghdr *nlh, uint32_t from);
  bool send_to(uint32_t port, const std::vector<uint8_t> &msg);
  bool send_ack(const nlmsghdr *req, uint32_t to, int error);
};

}  // namespace zvtest
