// A line over TCP, for the namespace test of natsim's rules.
//
//   tcp_line listen ADDR PORT
//       serves every connection: reads one line, answers "echo: LINE" and
//       prints "from PEER: LINE"; prints "listening" once it listens.
//   tcp_line connect ADDR PORT LINE [SOURCE] [TIMEOUT_MS]
//       sends LINE from SOURCE (any address when absent) and prints the
//       answer line; exit 0 with an answer, 3 when refused, 4 when no
//       answer came within TIMEOUT_MS (default 3000), 1 on other errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool parse(const char *addr, const char *port, sockaddr_in &out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  return inet_pton(AF_INET, addr, &out.sin_addr) == 1;
}

// Reads up to a newline (not kept) within timeout_ms; false without one.
bool read_line(int fd, std::string &line, int timeout_ms) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    if (line.size() < 1024) line += c;
  }
}

int serve(const sockaddr_in &at) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 || listen(fd, 8) != 0) {
    std::perror("tcp_line: listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = accept(fd, reinterpret_cast<sockaddr *>(&peer), &len);
    if (c < 0) continue;
    std::string line;
    if (read_line(c, line, 5000)) {
      const std::string reply = "echo: " + line + "\n";
      if (write(c, reply.data(), reply.size()) < 0) {
      }
      char who[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, who, sizeof who);
      std::printf("from %s: %s\n", who, line.c_str());
      std::fflush(stdout);
    }
    close(c);
  }
}

int ask(const sockaddr_in &to, const std::string &line, const char *source, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 1;
  if (source != nullptr) {
    sockaddr_in from{};
    if (!parse(source, "0", from) || bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
      std::perror("tcp_line: bind");
      return 1;
    }
  }
  if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    std::printf(errno == ECONNREFUSED ? "refused\n" : "error: %s\n", std::strerror(errno));
    return errno == ECONNREFUSED ? 3 : 1;
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, timeout_ms) <= 0) {
    std::printf("timeout\n");
    return 4;
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    std::printf(err == ECONNREFUSED ? "refused\n" : "error: %s\n", std::strerror(err));
    return err == ECONNREFUSED ? 3 : 1;
  }
  const std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) < 0) return 1;
  std::string answer;
  if (!read_line(fd, answer, timeout_ms)) {
    std::printf("timeout\n");
    return 4;
  }
  std::printf("%s\n", answer.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  sockaddr_in addr{};
  if (argc == 4 && std::strcmp(argv[1], "listen") == 0 && parse(argv[2], argv[3], addr)) return serve(addr);
  if (argc >= 5 && argc <= 7 && std::strcmp(argv[1], "connect") == 0 && parse(argv[2], argv[3], addr))
    return ask(addr, argv[4], argc >= 6 && argv[5][0] != 0 ? argv[5] : nullptr, argc == 7 ? std::atoi(argv[6]) : 3000);
  std::fprintf(stderr, "usage: tcp_line listen ADDR PORT | connect ADDR PORT LINE [SOURCE] [TIMEOUT_MS]\n");
  return 2;
}
