// Plain POSIX sockets for pcpsim: UDP sockets for the server and the
// control socket. Nothing here knows PCP.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/addr.h"

namespace pcpsim {

struct UdpSocket {
  int fd = -1;
  int family = 0;  // AF_INET or AF_INET6
  Endpoint local;  // the bound address and port
};

// A UDP socket bound to `address` (numeric IPv4 or IPv6, optionally with a
// %zone) and `port`, ready to send multicast on `mcast_if` (empty: the
// interface of the address or the system's choice). False with `error` set
// on failure.
bool open_udp(const std::string &address, uint16_t port, const std::string &mcast_if, UdpSocket &out,
              std::string &error);

// Receives one datagram (up to 65535 bytes). False when nothing is waiting
// or on error.
bool receive_udp(const UdpSocket &s, std::vector<uint8_t> &bytes, Endpoint &from);

// Sends to `to`; on failure returns the system's error text.
bool send_udp(const UdpSocket &s, const Endpoint &to, std::span<const uint8_t> bytes, std::string &error);

void set_nonblocking(int fd);

}  // namespace pcpsim
