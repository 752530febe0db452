#include "platform_svc/nlstandin.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "zvrt/genetlink.h"

namespace zvtest {

namespace {

constexpr size_t align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

}  // namespace

// NETLINK_USERSOCK is the protocol meant for user-space peers, but
// qemu-user refuses every netlink protocol whose messages it does not
// translate; it passes NETLINK_KOBJECT_UEVENT through unchanged (its
// messages are text), and between two user ports that protocol carries
// any bytes, so the stand-in falls back to it under the emulator.
int NlStandin::protocol() {
  static const int chosen = [] {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    if (fd >= 0) {
      close(fd);
      return NETLINK_USERSOCK;
    }
    return NETLINK_KOBJECT_UEVENT;
  }();
  return chosen;
}

NlMessage::NlMessage(uint16_t type, uint8_t cmd, uint8_t version, size_t hdrsize, uint16_t flags)
    : buf_(NLMSG_HDRLEN + GENL_HDRLEN + align4(hdrsize), 0) {
  put16(buf_, 4, type);
  put16(buf_, 6, flags);
  buf_[NLMSG_HDRLEN] = cmd;
  buf_[NLMSG_HDRLEN + 1] = version;
  set_len();
}

void NlMessage::set_len() {
  put32(buf_, 0, static_cast<uint32_t>(buf_.size()));
}

NlMessage &NlMessage::put(uint16_t type, const void *data, size_t len) {
  size_t at = align4(buf_.size());
  buf_.resize(at + NLA_HDRLEN + len, 0);
  put16(buf_, at, static_cast<uint16_t>(NLA_HDRLEN + len));
  put16(buf_, at + 2, type);
  if (len != 0) std::memcpy(buf_.data() + at + NLA_HDRLEN, data, len);
  set_len();
  return *this;
}

NlMessage &NlMessage::begin_nest(uint16_t type) {
  size_t at = align4(buf_.size());
  nests_.push_back(at);
  buf_.resize(at + NLA_HDRLEN, 0);
  put16(buf_, at + 2, static_cast<uint16_t>(type | NLA_F_NESTED));
  set_len();
  return *this;
}

NlMessage &NlMessage::end_nest() {
  size_t at = nests_.back();
  nests_.pop_back();
  buf_.resize(align4(buf_.size()), 0);
  put16(buf_, at, static_cast<uint16_t>(buf_.size() - at));
  set_len();
  return *this;
}

uint32_t NlStandin::unique_port() {
  static std::atomic<uint32_t> n{0};
  // Above every pid and below the kernel's negative automatic ports.
  return 0x70000000u + (static_cast<uint32_t>(getpid()) << 4) + (n++ & 0xf);
}

NlStandin::NlStandin(NlFamily def, uint32_t port) : def_(std::move(def)), port_(port != 0 ? port : unique_port()) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol());
  if (fd < 0) return;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = port_;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

NlStandin::~NlStandin() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void NlStandin::use() const {
  zvrt_genetlink_set_protocol(protocol());
  zvrt_genetlink_set_peer(port_);
}

void NlStandin::set_responder(responder r) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(r);
}

bool NlStandin::wait_request(request *out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !requests_.empty(); })) return false;
  *out = std::move(requests_.front());
  requests_.pop_front();
  return true;
}

unsigned NlStandin::lookups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lookups_;
}

bool NlStandin::send_to(uint32_t port, const std::vector<uint8_t> &msg) {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  return sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
         static_cast<ssize_t>(msg.size());
}

// NLMSG_ERROR carrying the request's header: error 0 is the
// acknowledgement.
bool NlStandin::send_ack(const nlmsghdr *req, uint32_t to, int error) {
  std::vector<uint8_t> msg(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(msg.size());
  h.nlmsg_type = NLMSG_ERROR;
  h.nlmsg_flags = NLM_F_CAPPED;
  h.nlmsg_seq = req->nlmsg_seq;
  h.nlmsg_pid = req->nlmsg_pid;
  std::memcpy(msg.data(), &h, sizeof h);
  nlmsgerr e{};
  e.error = error;
  std::memcpy(&e.msg, req, sizeof e.msg);
  std::memcpy(msg.data() + NLMSG_HDRLEN, &e, sizeof e);
  return send_to(to, msg);
}

bool NlStandin::reply(const request &req, std::vector<uint8_t> msg) {
  if (msg.size() >= NLMSG_HDRLEN) {
    put32(msg, 8, req.header()->nlmsg_seq);
    put32(msg, 12, req.header()->nlmsg_pid);
  }
  bool ok = send_to(req.from, msg);
  return send_ack(req.header(), req.from, 0) && ok;
}

bool NlStandin::multicast(uint32_t group, std::vector<uint8_t> msg) {
  if (group < 1 || group > 32) return false;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1u << (group - 1);
  // The kernel delivers to the group and then refuses the unicast part
  // (port 0 is nobody on NETLINK_USERSOCK; on NETLINK_KOBJECT_UEVENT the
  // kernel passes over a message without NLM_F_REQUEST); only the
  // delivery counts.
  ssize_t r = sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  return r == static_cast<ssize_t>(msg.size()) || errno == ECONNREFUSED || errno == EINVAL;
}

void NlStandin::answer_lookup(const nlmsghdr *nlh, uint32_t from) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lookups_++;
  }
  std::string name;
  size_t off = NLMSG_HDRLEN + GENL_HDRLEN;
  const auto *base = reinterpret_cast<const uint8_t *>(nlh);
  while (off + NLA_HDRLEN <= nlh->nlmsg_len) {
    uint16_t len, type;
    std::memcpy(&len, base + off, 2);
    std::memcpy(&type, base + off + 2, 2);
    if (len < NLA_HDRLEN || off + len > nlh->nlmsg_len) break;
    if ((type & NLA_TYPE_MASK) == CTRL_ATTR_FAMILY_NAME)
      name.assign(reinterpret_cast<const char *>(base + off + NLA_HDRLEN),
                  strnlen(reinterpret_cast<const char *>(base + off + NLA_HDRLEN), len - NLA_HDRLEN));
    off += align4(len);
  }
  if (name != def_.name) {
    send_ack(nlh, from, -ENOENT);
    return;
  }
  NlMessage m(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, 2);
  m.u16(CTRL_ATTR_FAMILY_ID, def_.id);
  m.put(CTRL_ATTR_FAMILY_NAME, def_.name.c_str(), def_.name.size() + 1);
  m.u32(CTRL_ATTR_VERSION, def_.version).u32(CTRL_ATTR_HDRSIZE, def_.hdrsize).u32(CTRL_ATTR_MAXATTR, def_.maxattr);
  if (!def_.groups.empty()) {
    m.begin_nest(CTRL_ATTR_MCAST_GROUPS);
    uint16_t i = 1;
    for (const auto &g : def_.groups) {
      m.begin_nest(i++);
      m.u32(CTRL_ATTR_MCAST_GRP_ID, g.id);
      m.put(CTRL_ATTR_MCAST_GRP_NAME, g.name.c_str(), g.name.size() + 1);
      m.end_nest();
    }
    m.end_nest();
  }
  request req;
  req.bytes.assign(base, base + nlh->nlmsg_len);
  req.from = from;
  reply(req, m.bytes());
}

void NlStandin::on_message(const nlmsghdr *nlh, uint32_t from) {
  if (nlh->nlmsg_type == GENL_ID_CTRL && nlh->nlmsg_len >= NLMSG_HDRLEN + GENL_HDRLEN &&
      static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(nlh))->cmd == CTRL_CMD_GETFAMILY) {
    answer_lookup(nlh, from);
    return;
  }
  if (nlh->nlmsg_type != def_.id) {
    send_ack(nlh, from, -EOPNOTSUPP);
    return;
  }
  request req;
  const auto *base = reinterpret_cast<const uint8_t *>(nlh);
  req.bytes.assign(base, base + nlh->nlmsg_len);
  req.from = from;
  responder r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    r = responder_;
  }
  if (r) {
    for (auto &msg : r(req)) {
      if (msg.size() >= NLMSG_HDRLEN) {
        put32(msg, 8, nlh->nlmsg_seq);
        put32(msg, 12, nlh->nlmsg_pid);
      }
      send_to(from, msg);
    }
    send_ack(nlh, from, 0);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
}

void NlStandin::run() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    ssize_t len = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (len <= 0) continue;
    if (from.nl_pid == port_) continue;  // our own multicast
    int left = static_cast<int>(len);
    for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buf.data()); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left))
      on_message(nlh, from.nl_pid);
  }
}

}  // namespace zvtest
