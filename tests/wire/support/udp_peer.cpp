#include "wire/support/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "zvrt/zvrt.h"

namespace zvwire {

namespace {
socklen_t sa_len(const sockaddr_storage &sa) {
  return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}
}  // namespace

UdpPeer::UdpPeer(const std::string &addr, uint16_t port) {
  sockaddr_storage sa{};
  if (addr.find(':') != std::string::npos) {
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr);
  } else {
    auto *s4 = reinterpret_cast<sockaddr_in *>(&sa);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &s4->sin_addr);
  }
  fd_ = socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sa_len(sa)) != 0) {
    close(fd_);
    throw std::runtime_error("bind " + addr + ": " + std::strerror(errno));
  }
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

void UdpPeer::send(const Bytes &bytes) {
  send_to(bytes, last_from_);
}

void UdpPeer::send_to(const Bytes &bytes, const sockaddr_storage &to) {
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sa_len(to));
}

bool UdpPeer::try_recv(Bytes *out) {
  uint8_t buf[4096];
  socklen_t len = sizeof last_from_;
  ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&last_from_), &len);
  if (n < 0) return false;
  out->assign(buf, buf + n);
  return true;
}

std::optional<Bytes> UdpPeer::recv(int timeout_ms) {
  Bytes out;
  bool got = run_until([&] { return try_recv(&out); }, timeout_ms);
  if (!got) return std::nullopt;
  return out;
}

std::vector<Bytes> UdpPeer::drain() {
  std::vector<Bytes> all;
  for (int i = 0; i < 5; i++) {
    zvrt_loop_run_once();
    Bytes b;
    while (try_recv(&b)) all.push_back(b);
  }
  return all;
}

bool run_until(const std::function<bool()> &pred, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    zvrt_loop_run_once();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    zvrt_loop_wait(5);
  }
}

}  // namespace zvwire
