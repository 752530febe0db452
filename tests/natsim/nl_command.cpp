// Sends one MAP command of the family "pcp" to natsim and prints what came
// back, for the namespace test (run as another user there).
//
//   nl_command PORT CONTEXT_ADDR INTERNAL_ADDR IPORT EPORT [LIFETIME]
//
// (TCP, a fixed nonce, the internal address as attribute 15, lifetime 600
// unless given.)
// Prints "error N" for a netlink error answer (N the negative errno),
// "result R" for a reply, "nothing" when nothing came within 3 s.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "natsim/engine/nlmsg.h"

namespace {

using natsim::append_attr;

bool v4_mapped(const char *text, uint8_t out[16]) {
  std::memset(out, 0, 16);
  out[10] = out[11] = 0xff;
  return inet_pton(AF_INET, text, out + 12) == 1;
}

}  // namespace

int main(int argc, char **argv) {
  uint8_t ctx[16], internal[16], any[16];
  if (argc < 6 || argc > 7 || !v4_mapped(argv[2], ctx) || !v4_mapped(argv[3], internal) || !v4_mapped("0.0.0.0", any)) {
    std::fprintf(stderr, "usage: nl_command PORT CONTEXT_ADDR INTERNAL_ADDR IPORT EPORT [LIFETIME]\n");
    return 2;
  }
  const uint32_t port = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
    std::perror("nl_command: socket");
    return 1;
  }
  std::vector<uint8_t> m(20, 0);
  const uint16_t type = 0x20, flags = NLM_F_REQUEST;  // natsim's family id
  std::memcpy(m.data() + 4, &type, 2);
  std::memcpy(m.data() + 6, &flags, 2);
  m[16] = 2;  // MAP
  m[17] = 1;
  const uint32_t lifetime = argc == 7 ? static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)) : 600;
  append_attr(m, 1, &lifetime, 4);
  append_attr(m, 2, ctx, 16);
  const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  append_attr(m, 5, nonce, 12);
  const uint8_t tcp = 6;
  append_attr(m, 6, &tcp, 1);
  const uint16_t iport = htons(static_cast<uint16_t>(std::atoi(argv[4])));
  const uint16_t eport = htons(static_cast<uint16_t>(std::atoi(argv[5])));
  append_attr(m, 7, &iport, 2);
  append_attr(m, 8, &eport, 2);
  append_attr(m, 9, any, 16);
  append_attr(m, 15, internal, 16);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  if (sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
    std::perror("nl_command: send");
    return 1;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 3000) <= 0) {
    std::printf("nothing\n");
    return 0;
  }
  uint8_t buf[4096];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 20) {
    std::printf("nothing\n");
    return 0;
  }
  uint16_t rtype;
  std::memcpy(&rtype, buf + 4, 2);
  if (rtype == NLMSG_ERROR) {
    int32_t error;
    std::memcpy(&error, buf + 16, 4);
    std::printf("error %d\n", error);
    return 0;
  }
  // The result is attribute 3 of the reply.
  for (size_t at = 20; at + 4 <= static_cast<size_t>(n);) {
    uint16_t len, t;
    std::memcpy(&len, buf + at, 2);
    std::memcpy(&t, buf + at + 2, 2);
    if (len < 4) break;
    if (t == 3 && len == 5) {
      std::printf("result %u\n", buf[at + 4]);
      return 0;
    }
    at += (len + 3u) & ~3u;
  }
  std::printf("nothing\n");
  return 0;
}
