// pcp_probe: a minimal PCP client on plain POSIX sockets, used to check the
// interoperability topology without the library.
//
//   pcp_probe map SERVER --port N [options]   send one MAP request, print the answer
//   pcp_probe peer SERVER --port N --remote ADDR:PORT [options]   the same with PEER
//   pcp_probe announce [--timeout MS]         wait for an unsolicited ANNOUNCE on port 5350
//   pcp_probe accept PORT [--timeout MS]      accept one TCP connection, print its peer
//   pcp_probe connect ADDR PORT [--timeout MS] open one TCP connection
//   pcp_probe watch IFACE [--timeout MS]      print every PCP datagram that crosses IFACE
//
// Every answer is one line of key=value words on stdout. Exit status: 0 an
// answer (of any result code) or a connection, 1 nothing within the timeout,
// 2 bad arguments, 3 a socket error; watch prints until its timeout, then
// exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kServerPort = 5351;
constexpr uint16_t kClientPort = 5350;
constexpr uint8_t kVersion = 2;
constexpr uint8_t kOpAnnounce = 0;
constexpr uint8_t kOpMap = 1;
constexpr uint8_t kOpPeer = 2;
constexpr uint8_t kResponseBit = 0x80;
constexpr size_t kMapLen = 36;
constexpr size_t kPeerExtraLen = 20;
constexpr uint8_t kOptThirdParty = 1;
constexpr uint8_t kOptPreferFailure = 2;
constexpr uint8_t kOptFilter = 3;

int usage(const char *why) {
  std::fprintf(stderr,
               "pcp_probe: %s\n"
               "usage: pcp_probe map SERVER --port N [--proto tcp|udp|NUM] [--lifetime S]\n"
               "                 [--ext-port N] [--ext-addr A] [--nonce HEX24] [--third-party A]\n"
               "                 [--prefer-failure] [--option CODE:HEX] [--client-addr A] [--bind A]\n"
               "                 [--timeout MS]\n"
               "       pcp_probe peer SERVER --port N --remote ADDR:PORT [the options of map]\n"
               "       pcp_probe announce [--timeout MS]\n"
               "       pcp_probe accept PORT [--timeout MS]\n"
               "       pcp_probe connect ADDR PORT [--timeout MS]\n"
               "       pcp_probe watch IFACE [--timeout MS]\n",
               why);
  return 2;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::optional<long> parse_number(const char *text, long lo, long hi) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

// A 16-byte PCP address: IPv6, or IPv4 as an IPv4-mapped IPv6 address.
using Addr16 = std::array<uint8_t, 16>;

std::optional<Addr16> parse_addr(const char *text) {
  Addr16 a{};
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(&a[12], &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool is_v4mapped(const uint8_t *a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

std::string addr_text(const uint8_t *a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4mapped(a)) {
    inet_ntop(AF_INET, a + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a, buf, sizeof buf);
  }
  return buf;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

bool parse_hex(const char *text, std::vector<uint8_t> *out) {
  size_t n = std::strlen(text);
  if (n % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < n; i += 2) {
    char b[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    unsigned long v = std::strtoul(b, &end, 16);
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(b[0]))) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

const char *result_name(unsigned code) {
  static const char *const names[] = {
      "SUCCESS",       "UNSUPP_VERSION",          "NOT_AUTHORIZED",   "MALFORMED_REQUEST",     "UNSUPP_OPCODE",
      "UNSUPP_OPTION", "MALFORMED_OPTION",        "NETWORK_FAILURE",  "NO_RESOURCES",          "UNSUPP_PROTOCOL",
      "USER_EX_QUOTA", "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
  return code < sizeof names / sizeof names[0] ? names[code] : "UNKNOWN";
}

// Writer for the request: big-endian fields appended in order.
struct Writer {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(const uint8_t *p, size_t n) { b.insert(b.end(), p, p + n); }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  // RFC 6887 §7.3: code, reserved, option-length (unpadded), data padded to 4.
  void option(uint8_t code, const uint8_t *data, size_t n) {
    u8(code);
    u8(0);
    u16(static_cast<uint16_t>(n));
    bytes(data, n);
    zeros((4 - n % 4) % 4);
  }
};

// Reader for answers: every read checks the remaining length.
struct Reader {
  const uint8_t *p;
  size_t n;
  bool ok = true;
  bool need(size_t k) {
    if (!ok || n < k) ok = false;
    return ok;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    uint8_t v = p[0];
    p += 1;
    n -= 1;
    return v;
  }
  uint16_t u16() {
    uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  const uint8_t *take(size_t k) {
    if (!need(k)) return nullptr;
    const uint8_t *r = p;
    p += k;
    n -= k;
    return r;
  }
};

struct RawOption {
  uint8_t code;
  std::vector<uint8_t> data;
};

struct MapArgs {
  const char *server = nullptr;
  uint8_t proto = 6;
  std::optional<uint16_t> port;
  uint32_t lifetime = 600;
  uint16_t ext_port = 0;
  Addr16 ext_addr{};
  bool ext_addr_set = false;
  std::array<uint8_t, 12> nonce{};
  bool nonce_set = false;
  std::optional<Addr16> third_party;
  bool prefer_failure = false;
  std::vector<RawOption> raw;
  std::optional<Addr16> client_addr;
  const char *bind = nullptr;
  std::optional<Addr16> remote;  // set for PEER
  uint16_t remote_port = 0;
  int timeout_ms = 5000;
};

// Options of an answer, as words: THIRD_PARTY:addr, PREFER_FAILURE,
// FILTER:addr/len:port, or CODE:hex for the others.
std::string options_text(Reader r) {
  std::string out;
  while (r.ok && r.n >= 4) {
    uint8_t code = r.u8();
    r.u8();
    uint16_t len = r.u16();
    const uint8_t *data = r.take(len);
    r.take((4 - len % 4) % 4);
    if (!data) return out + (out.empty() ? "" : ",") + "TRUNCATED";
    std::string word;
    if (code == kOptThirdParty && len == 16) {
      word = "THIRD_PARTY:" + addr_text(data);
    } else if (code == kOptPreferFailure && len == 0) {
      word = "PREFER_FAILURE";
    } else if (code == kOptFilter && len == 20) {
      word = "FILTER:" + addr_text(data + 4) + "/" + std::to_string(data[1]) + ":" +
             std::to_string(data[2] << 8 | data[3]);
    } else {
      word = std::to_string(code) + ":" + hex(data, len);
    }
    out += (out.empty() ? "" : ",") + word;
  }
  return out.empty() ? "-" : out;
}

int open_udp(const sockaddr_in *local) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (local && bind(fd, reinterpret_cast<const sockaddr *>(local), sizeof *local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for fd to become readable until deadline; false on timeout.
bool wait_readable(int fd, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

int run_map(const MapArgs &a) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kServerPort);
  if (inet_pton(AF_INET, a.server, &server.sin_addr) != 1) return usage("SERVER must be an IPv4 address");

  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (a.bind && inet_pton(AF_INET, a.bind, &local.sin_addr) != 1) return usage("--bind must be an IPv4 address");
  int fd = open_udp(a.bind ? &local : nullptr);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
    std::perror("pcp_probe: socket");
    return 3;
  }
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
  Addr16 client = a.client_addr ? *a.client_addr : *parse_addr(inet_ntoa(local.sin_addr));

  std::array<uint8_t, 12> nonce = a.nonce;
  if (!a.nonce_set) {
    int rfd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (rfd < 0 || read(rfd, nonce.data(), nonce.size()) != static_cast<ssize_t>(nonce.size())) {
      std::perror("pcp_probe: /dev/urandom");
      return 3;
    }
    close(rfd);
  }
  Addr16 ext_addr = a.ext_addr;
  if (!a.ext_addr_set) ext_addr = *parse_addr("0.0.0.0");

  // RFC 6887 §7.1 request header, then the §11.1 MAP opcode data; PEER
  // (§12.1) adds the remote peer's port, 16 reserved bits and its address.
  const uint8_t opcode = a.remote ? kOpPeer : kOpMap;
  Writer w;
  w.u8(kVersion);
  w.u8(opcode);
  w.u16(0);
  w.u32(a.lifetime);
  w.bytes(client.data(), 16);
  w.bytes(nonce.data(), nonce.size());
  w.u8(a.proto);
  w.zeros(3);
  w.u16(*a.port);
  w.u16(a.ext_port);
  w.bytes(ext_addr.data(), 16);
  if (a.remote) {
    w.u16(a.remote_port);
    w.u16(0);
    w.bytes(a.remote->data(), 16);
  }
  if (a.third_party) w.option(kOptThirdParty, a.third_party->data(), 16);
  if (a.prefer_failure) w.option(kOptPreferFailure, nullptr, 0);
  for (const RawOption &o : a.raw) w.option(o.code, o.data.data(), o.data.size());

  int64_t deadline = now_ms() + a.timeout_ms;
  while (now_ms() < deadline) {
    if (send(fd, w.b.data(), w.b.size(), 0) < 0 && errno != ECONNREFUSED) {
      std::perror("pcp_probe: send");
      return 3;
    }
    // RFC 6887 §8.1.1: IRT is 3 s. A shorter interval makes a slow server
    // handle the same request twice.
    int64_t resend = std::min<int64_t>(deadline, now_ms() + 3000);
    while (wait_readable(fd, resend)) {
      uint8_t buf[1100];
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got < 0) continue;  // ICMP port unreachable: wait for the next resend
      Reader r{buf, static_cast<size_t>(got)};
      uint8_t version = r.u8();
      uint8_t op = r.u8();
      r.u8();
      uint8_t result = r.u8();
      uint32_t lifetime = r.u32();
      uint32_t epoch = r.u32();
      r.take(12);
      if (!r.ok || version != kVersion || op != (kResponseBit | opcode)) continue;
      std::string line = "result=" + std::to_string(result) + " result_name=" + result_name(result) +
                         " lifetime=" + std::to_string(lifetime) + " epoch=" + std::to_string(epoch);
      if (r.n >= kMapLen + (a.remote ? kPeerExtraLen : 0)) {
        const uint8_t *an = r.take(12);
        uint8_t proto = r.u8();
        r.take(3);
        uint16_t iport = r.u16();
        uint16_t eport = r.u16();
        const uint8_t *eaddr = r.take(16);
        std::string peer;
        if (a.remote) {
          uint16_t rport = r.u16();
          r.take(2);
          peer = " remote_address=" + addr_text(r.take(16)) + " remote_port=" + std::to_string(rport);
        }
        // Answers are matched by nonce, protocol and internal port.
        if (std::memcmp(an, nonce.data(), 12) != 0 || proto != a.proto || iport != *a.port) continue;
        line += " external_address=" + addr_text(eaddr) + " external_port=" + std::to_string(eport) + peer +
                " protocol=" + std::to_string(proto) + " internal_port=" + std::to_string(iport) +
                " nonce=" + hex(an, 12) + " options=" + options_text(r);
      } else {
        line += " length=" + std::to_string(got);
      }
      std::printf("%s\n", line.c_str());
      return 0;
    }
  }
  std::printf("timeout nonce=%s\n", hex(nonce.data(), 12).c_str());
  return 1;
}

// Waits for the first unsolicited ANNOUNCE (RFC 6887 §14.1.3: sent to
// 224.0.0.1:5350). NAT-PMP announcements (version 0) share the port and are
// printed on the way.
int run_announce(int timeout_ms) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kClientPort);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    std::perror("pcp_probe: announce socket");
    return 3;
  }
  ip_mreqn mreq{};
  inet_pton(AF_INET, "224.0.0.1", &mreq.imr_multiaddr);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);  // all-hosts: usually joined already
  std::printf("listening port=%u\n", kClientPort);
  std::fflush(stdout);

  int64_t deadline = now_ms() + timeout_ms;
  while (wait_readable(fd, deadline)) {
    uint8_t buf[1100];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    if (got < 0) continue;
    Reader r{buf, static_cast<size_t>(got)};
    uint8_t version = r.u8();
    uint8_t op = r.u8();
    std::string src = inet_ntoa(from.sin_addr);
    if (version == kVersion) {
      r.u8();
      uint8_t result = r.u8();
      uint32_t lifetime = r.u32();
      uint32_t epoch = r.u32();
      if (!r.ok) continue;
      std::printf("pcp from=%s opcode=%u response=%d result=%u lifetime=%u epoch=%u\n", src.c_str(), op & 0x7f,
                  (op & kResponseBit) != 0, result, lifetime, epoch);
      if (op == (kResponseBit | kOpAnnounce)) return 0;
    } else if (version == 0) {
      // RFC 6886 §3.2: version, opcode 128, result code, seconds since start, external address.
      uint16_t result = r.u16();
      uint32_t epoch = r.u32();
      const uint8_t *ext = r.take(4);
      if (!r.ok) continue;
      char ebuf[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, ext, ebuf, sizeof ebuf);
      std::printf("natpmp from=%s opcode=%u result=%u epoch=%u external_address=%s\n", src.c_str(), op, result, epoch,
                  ebuf);
    } else {
      std::printf("other from=%s version=%u length=%zd\n", src.c_str(), version, got);
    }
    std::fflush(stdout);
  }
  std::printf("timeout\n");
  return 1;
}

int run_accept(uint16_t port, int timeout_ms) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || listen(fd, 1) != 0) {
    std::perror("pcp_probe: accept socket");
    return 3;
  }
  std::printf("listening port=%u\n", port);
  std::fflush(stdout);
  if (!wait_readable(fd, now_ms() + timeout_ms)) {
    std::printf("timeout\n");
    return 1;
  }
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  int c = accept(fd, reinterpret_cast<sockaddr *>(&from), &flen);
  if (c < 0) {
    std::perror("pcp_probe: accept");
    return 3;
  }
  std::printf("accepted from=%s:%u\n", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
  close(c);
  return 0;
}

int run_connect(const char *addr, uint16_t port, int timeout_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, addr, &to.sin_addr) != 1) return usage("ADDR must be an IPv4 address");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::perror("pcp_probe: socket");
    return 3;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    std::printf("refused errno=%d\n", errno);
    return 1;
  }
  pollfd pfd{fd, POLLOUT, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) {
    std::printf("timeout\n");
    return 1;
  }
  int err = 0;
  socklen_t elen = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) {
    std::printf("refused errno=%d\n", err);
    return 1;
  }
  std::printf("connected to=%s:%u\n", addr, port);
  close(fd);
  return 0;
}

// Prints every PCP datagram (UDP from or to port 5350 or 5351) that crosses
// IFACE in either direction, with the kernel's receive timestamp, until the
// timeout: the wire as the server sees it, so that a test can check when a
// client sent what. One line per datagram:
//   t=SEC.USEC dir=in|out from=ADDR:PORT to=ADDR:PORT version=V opcode=N response=0|1 lifetime=L ...
// then for requests client=ADDR, for answers result=R result_name=NAME epoch=E, and for MAP and PEER
// nonce=HEX protocol=P internal_port=I external_port=X external_address=A.
int run_watch(const char *ifname, int timeout_ms) {
  const unsigned ifindex = if_nametoindex(ifname);
  if (ifindex == 0) return usage("no such interface");
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  int one = 1;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(ifindex);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) {
    std::perror("pcp_probe: packet socket");
    return 3;
  }
  std::printf("watching interface=%s\n", ifname);
  std::fflush(stdout);

  const int64_t deadline = now_ms() + timeout_ms;
  while (wait_readable(fd, deadline)) {
    uint8_t buf[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    sockaddr_ll from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &msg, 0);
    if (got <= 0) continue;
    timespec ts{};
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    }

    // The network header, then UDP; no IPv6 extension headers are expected.
    const size_t n = static_cast<size_t>(got);
    Addr16 src{}, dst{};
    size_t udp_at = 0;
    if (ntohs(from.sll_protocol) == ETH_P_IP && n >= sizeof(iphdr)) {
      iphdr ip{};
      std::memcpy(&ip, buf, sizeof ip);
      if (ip.protocol != IPPROTO_UDP) continue;
      udp_at = static_cast<size_t>(ip.ihl) * 4;
      src[10] = src[11] = dst[10] = dst[11] = 0xff;
      std::memcpy(&src[12], &ip.saddr, 4);
      std::memcpy(&dst[12], &ip.daddr, 4);
    } else if (ntohs(from.sll_protocol) == ETH_P_IPV6 && n >= sizeof(ip6_hdr)) {
      ip6_hdr ip6{};
      std::memcpy(&ip6, buf, sizeof ip6);
      if (ip6.ip6_nxt != IPPROTO_UDP) continue;
      udp_at = sizeof ip6;
      std::memcpy(src.data(), &ip6.ip6_src, 16);
      std::memcpy(dst.data(), &ip6.ip6_dst, 16);
    } else {
      continue;
    }
    if (n < udp_at + sizeof(udphdr)) continue;
    udphdr udp{};
    std::memcpy(&udp, buf + udp_at, sizeof udp);
    const uint16_t sport = ntohs(udp.source), dport = ntohs(udp.dest);
    const auto pcp_port = [](uint16_t p) { return p == kServerPort || p == kClientPort; };
    if (!pcp_port(sport) && !pcp_port(dport)) continue;

    Reader r{buf + udp_at + sizeof udp, n - udp_at - sizeof udp};
    const uint8_t version = r.u8();
    const uint8_t op = r.u8();
    r.u8();
    const uint8_t result = r.u8();
    const uint32_t lifetime = r.u32();
    if (!r.ok) continue;
    const bool response = (op & kResponseBit) != 0;
    char line[512];
    std::snprintf(line, sizeof line,
                  "t=%lld.%06ld dir=%s from=%s:%u to=%s:%u version=%u opcode=%u response=%d lifetime=%u",
                  static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000,
                  from.sll_pkttype == PACKET_OUTGOING ? "out" : "in", addr_text(src.data()).c_str(), sport,
                  addr_text(dst.data()).c_str(), dport, version, op & 0x7fu, response, lifetime);
    std::string out = line;
    if (response) {
      const uint32_t epoch = r.u32();
      r.take(12);
      out += " result=" + std::to_string(result) + " result_name=" + result_name(result) +
             " epoch=" + std::to_string(epoch);
    } else {
      const uint8_t *client = r.take(16);
      if (client) out += " client=" + addr_text(client);
    }
    const unsigned opcode = op & 0x7fu;
    if (version == kVersion && (opcode == kOpMap || opcode == kOpPeer) && r.n >= kMapLen) {
      const uint8_t *nonce = r.take(12);
      const uint8_t proto = r.u8();
      r.take(3);
      const uint16_t iport = r.u16();
      const uint16_t eport = r.u16();
      const uint8_t *eaddr = r.take(16);
      out += " nonce=" + hex(nonce, 12) + " protocol=" + std::to_string(proto) +
             " internal_port=" + std::to_string(iport) + " external_port=" + std::to_string(eport) +
             " external_address=" + addr_text(eaddr);
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  return 0;
}

std::optional<uint8_t> parse_proto(const char *text) {
  if (std::strcmp(text, "tcp") == 0) return 6;
  if (std::strcmp(text, "udp") == 0) return 17;
  if (auto v = parse_number(text, 0, 255)) return static_cast<uint8_t>(*v);
  return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage("no command");
  std::string cmd = argv[1];
  std::vector<const char *> pos;
  MapArgs m;
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt.rfind("--", 0) != 0) {
      pos.push_back(argv[i]);
      continue;
    }
    if (opt == "--prefer-failure") {
      m.prefer_failure = true;
      continue;
    }
    if (i + 1 >= argc) return usage((opt + " needs a value").c_str());
    const char *val = argv[++i];
    if (opt == "--timeout") {
      auto v = parse_number(val, 1, 600000);
      if (!v) return usage("bad --timeout");
      m.timeout_ms = static_cast<int>(*v);
    } else if (opt == "--port") {
      auto v = parse_number(val, 0, 65535);
      if (!v) return usage("bad --port");
      m.port = static_cast<uint16_t>(*v);
    } else if (opt == "--proto") {
      auto v = parse_proto(val);
      if (!v) return usage("bad --proto");
      m.proto = *v;
    } else if (opt == "--lifetime") {
      auto v = parse_number(val, 0, 0xffffffffL);
      if (!v) return usage("bad --lifetime");
      m.lifetime = static_cast<uint32_t>(*v);
    } else if (opt == "--ext-port") {
      auto v = parse_number(val, 0, 65535);
      if (!v) return usage("bad --ext-port");
      m.ext_port = static_cast<uint16_t>(*v);
    } else if (opt == "--ext-addr") {
      auto v = parse_addr(val);
      if (!v) return usage("bad --ext-addr");
      m.ext_addr = *v;
      m.ext_addr_set = true;
    } else if (opt == "--nonce") {
      std::vector<uint8_t> b;
      if (!parse_hex(val, &b) || b.size() != 12) return usage("--nonce needs 24 hex digits");
      std::memcpy(m.nonce.data(), b.data(), 12);
      m.nonce_set = true;
    } else if (opt == "--third-party") {
      m.third_party = parse_addr(val);
      if (!m.third_party) return usage("bad --third-party");
    } else if (opt == "--client-addr") {
      m.client_addr = parse_addr(val);
      if (!m.client_addr) return usage("bad --client-addr");
    } else if (opt == "--remote") {
      std::string v = val;
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) return usage("--remote needs ADDR:PORT");
      m.remote = parse_addr(v.substr(0, colon).c_str());
      auto port = parse_number(v.c_str() + colon + 1, 0, 65535);
      if (!m.remote || !port) return usage("bad --remote");
      m.remote_port = static_cast<uint16_t>(*port);
    } else if (opt == "--bind") {
      m.bind = val;
    } else if (opt == "--option") {
      const char *colon = std::strchr(val, ':');
      std::string code(val, colon ? static_cast<size_t>(colon - val) : std::strlen(val));
      auto c = parse_number(code.c_str(), 0, 255);
      RawOption o{};
      if (!c || (colon && !parse_hex(colon + 1, &o.data))) return usage("--option needs CODE:HEX");
      o.code = static_cast<uint8_t>(*c);
      m.raw.push_back(o);
    } else {
      return usage(("unknown option " + opt).c_str());
    }
  }

  if (cmd == "map" || cmd == "peer") {
    if (pos.size() != 1) return usage((cmd + " needs SERVER").c_str());
    if (!m.port) return usage((cmd + " needs --port").c_str());
    if ((cmd == "peer") != m.remote.has_value()) return usage("--remote belongs to peer, and peer needs it");
    m.server = pos[0];
    return run_map(m);
  }
  if (cmd == "announce") {
    if (!pos.empty()) return usage("announce takes no arguments");
    return run_announce(m.timeout_ms);
  }
  if (cmd == "accept" || cmd == "connect") {
    size_t want = cmd == "accept" ? 1 : 2;
    if (pos.size() != want) return usage((cmd + ": wrong arguments").c_str());
    auto port = parse_number(pos[want - 1], 1, 65535);
    if (!port) return usage("bad PORT");
    return cmd == "accept" ? run_accept(static_cast<uint16_t>(*port), m.timeout_ms)
                           : run_connect(pos[0], static_cast<uint16_t>(*port), m.timeout_ms);
  }
  if (cmd == "watch") {
    if (pos.size() != 1) return usage("watch needs IFACE");
    return run_watch(pos[0], m.timeout_ms);
  }
  return usage(("unknown command " + cmd).c_str());
}
