#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pcpsim {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

Endpoint from_sockaddr(const sockaddr_storage &ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &ss, sizeof sin);
    const auto *b = reinterpret_cast<const uint8_t *>(&sin.sin_addr);
    e.addr = v4_mapped(b[0], b[1], b[2], b[3]);
    e.port = ntohs(sin.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &ss, sizeof sin6);
    std::memcpy(e.addr.data(), &sin6.sin6_addr, 16);
    e.port = ntohs(sin6.sin6_port);
    e.scope_id = sin6.sin6_scope_id;
  }
  return e;
}

socklen_t to_sockaddr(int family, const Endpoint &e, sockaddr_storage &ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(e.port);
    std::memcpy(&sin.sin_addr, e.addr.data() + 12, 4);
    std::memcpy(&ss, &sin, sizeof sin);
    return sizeof sin;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(e.port);
  std::memcpy(&sin6.sin6_addr, e.addr.data(), 16);
  sin6.sin6_scope_id = e.scope_id;
  std::memcpy(&ss, &sin6, sizeof sin6);
  return sizeof sin6;
}

}  // namespace

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool open_udp(const std::string &address, uint16_t port, const std::string &mcast_if, UdpSocket &out,
              std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo *res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &res); rc != 0 || res == nullptr) {
    error = "not a numeric IPv4 or IPv6 address: " + address;
    return false;
  }
  int family = res->ai_family;
  sockaddr_storage bind_addr{};
  std::memcpy(&bind_addr, res->ai_addr, res->ai_addrlen);
  socklen_t bind_len = res->ai_addrlen;
  freeaddrinfo(res);

  int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) {
    error = "socket: " + errno_text();
    return false;
  }
  int one = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&bind_addr), bind_len) != 0) {
    error = "bind " + address + " port " + service + ": " + errno_text();
    close(fd);
    return false;
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len);

  unsigned ifindex = mcast_if.empty() ? 0 : if_nametoindex(mcast_if.c_str());
  if (!mcast_if.empty() && ifindex == 0) {
    error = "no interface " + mcast_if;
    close(fd);
    return false;
  }
  // Multicast ANNOUNCE: one hop, looped back to local listeners, sent from
  // the bound address's interface unless an interface is named.
  if (family == AF_INET) {
    unsigned char ttl = 1, loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ip_mreqn mreq{};
    sockaddr_in sin;
    std::memcpy(&sin, &local, sizeof sin);
    mreq.imr_address = sin.sin_addr;
    mreq.imr_ifindex = static_cast<int>(ifindex);
    if (ifindex != 0 || sin.sin_addr.s_addr != htonl(INADDR_ANY))
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
  } else {
    int hops = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &local, sizeof sin6);
    unsigned index = ifindex != 0 ? ifindex : sin6.sin6_scope_id;
    if (index != 0) setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  set_nonblocking(fd);
  out.fd = fd;
  out.family = family;
  out.local = from_sockaddr(local);
  return true;
}

bool receive_udp(const UdpSocket &s, std::vector<uint8_t> &bytes, Endpoint &from) {
  bytes.resize(65536);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n = recvfrom(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&ss), &len);
  if (n < 0) return false;
  bytes.resize(static_cast<size_t>(n));
  from = from_sockaddr(ss);
  return true;
}

bool send_udp(const UdpSocket &s, const Endpoint &to, std::span<const uint8_t> bytes, std::string &error) {
  if (is_v4_mapped(to.addr) != (s.family == AF_INET)) {
    error = "address family differs from the socket's";
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = to_sockaddr(s.family, to, ss);
  if (sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&ss), len) < 0) {
    error = errno_text();
    return false;
  }
  return true;
}

}  // namespace pcpsim
