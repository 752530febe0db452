// End-to-end burst: N MAP mappings asked for at once, through the public
// header, against a fast loopback responder, side by side with a raw
// client that measures what the exchange itself allows.
//
//   burst_bench [--n 1000,10000,100000] [--runs R] [--bus] [--monitor]
//               [--keepalive SECS] [--grant SECS] [--timeout SECS] [--smoke]
//
// The responder is a thread of this process with its own socket
// (recvmmsg/sendmmsg, a large receive buffer): it answers every MAP
// request with success, echoing nonce, protocol and internal port, and
// counts what it saw. The raw client keeps 64 requests in flight on one
// UDP socket. A floor client then sends and receives the way the library
// does (512 in flight, segmentation-offload sends, 64 answers per call)
// and nothing else: its CPU per mapping is the kernel's share, below which
// no client's can go here. Each round then lets the library establish N
// mappings with the machine's default socket settings, and prints both
// times and their ratio, the library thread's CPU per mapping beside the
// raw client's and the floor client's (and the part of it spent in user
// space: the rest is the kernel's), the
// bytes per item (heap in
// use and RSS, measured after the burst) and the requests the responder
// saw (more than N means resends). Three bursts the library makes itself
// follow: the server's restart (an ANNOUNCE with a fresh epoch: every
// item sends again), and the deletion of every item at shutdown, which
// must end within 5 s.
//
// --keepalive SECS adds a keep-alive window after the burst: the responder
// grants --grant seconds (120 unless given; without --keepalive it grants
// what is asked), and the loop runs SECS seconds of real time with nothing
// else to do than keep the N mappings. Renewals fall due from half the
// grant on, spread by an eighth (60 to 75 s for 120 s), so 80 s covers
// one renewal of every mapping. Printed: the library thread's CPU and the
// process's (the responder thread included, and given apart) as a share
// of one core, the renewals the responder saw (a request of a mapping at
// least 3/8 of the grant after its previous one), the resends (requests
// closer than that to the previous one), and the mappings still active
// and lost (reported an error or not active at the end), and the library
// thread's CPU per renewal.
//
// --bus starts a private dbus-daemon and initialises the library on it, so
// that every status record is published as on a router; --monitor adds a
// `pcpc monitor` listening to them. The time libpcp_exit takes (flushing
// what waits for the bus) is printed too.
//
// As root the benchmark enters network and mount namespaces of its own
// (loopback up, a private /var/tmp), so that it runs beside anything else.
// --timeout SECS bounds each phase's wait (300 s, 60 s with --smoke); a
// phase that does not end in time is reported with the first items it
// still waits for.
//
// --smoke runs one round at N = 1,000 and fails only when a mapping did
// not become active or was not deleted: it is no timing gate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char *kServerAddr = "127.0.0.61";
constexpr uint16_t kServerPort = 5351;
constexpr size_t kMapLen = 60;
constexpr int kBatch = 256;

using clock_type = std::chrono::steady_clock;

double secs_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double thread_cpu_secs() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double thread_user_secs() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
}

double process_cpu_secs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rss_bytes() {
  long pages = 0, rss = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  std::fclose(f);
  return rss * sysconf(_SC_PAGESIZE);
}

long heap_bytes() {
  struct mallinfo2 mi = mallinfo2();
  return long(mi.uordblks + mi.hblkhd);
}

// Network and mount namespaces of our own when the process may make them.
void enter_namespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "burst_bench: no namespaces (%s): using the host's loopback\n", std::strerror(errno));
    return;
  }
  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  mount("tmpfs", "/var/tmp", "tmpfs", 0, "size=16m");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
}

// A child process that ends with the benchmark; -1 on failure. With
// fd_out >= 0 the child's descriptor 3 is that pipe's end.
pid_t spawn(const std::vector<std::string> &argv, int fd_keep) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  if (fd_keep >= 0) fcntl(fd_keep, F_SETFD, 0);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A private bus: its address goes into DBUS_SYSTEM_BUS_ADDRESS.
pid_t start_bus() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn({"dbus-daemon", "--nofork", "--nosyslog", std::string("--config-file=") + ZV_BENCH_BUS_CONFIG,
                     "--print-address=" + std::to_string(fds[1])},
                    fds[1]);
  close(fds[1]);
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  close(fds[0]);
  size_t nl = line.find('\n');
  if (nl == std::string::npos) {
    stop_child(pid);
    return -1;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", line.substr(0, nl).c_str(), 1);
  return pid;
}

sockaddr_in server_sockaddr() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kServerPort);
  inet_pton(AF_INET, kServerAddr, &sa.sin_addr);
  return sa;
}

// The fast PCP server of the benchmark.
class responder {
 public:
  responder() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 64 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    sockaddr_in sa = server_sockaddr();
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      std::perror("burst_bench: bind responder");
      std::exit(2);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  responder(const responder &) = delete;
  responder &operator=(const responder &) = delete;

  unsigned long requests() const { return requests_.load(); }
  unsigned long deletions() const { return deletions_.load(); }
  unsigned long renewals() const { return renewals_.load(); }
  unsigned long resends() const { return resends_.load(); }
  void reset_counts() {
    requests_ = 0;
    deletions_ = 0;
    renewals_ = 0;
    resends_ = 0;
  }
  // Grants at most secs (0: what is asked) and, when non-zero, tells
  // renewals from resends by each mapping's previous request.
  void set_grant(uint32_t secs) { grant_ = secs; }
  // Forgets every mapping's previous request (before a new burst).
  // Also forgets the clients that asked: an ANNOUNCE goes to those of the
  // round that follows (the raw client's socket of each round is gone).
  void forget_mappings() {
    for (std::atomic<uint32_t> &t : last_ms_) t.store(0, std::memory_order_relaxed);
    forget_peers_ = true;
  }
  // CPU time of the responder thread.
  double cpu_secs() {
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &cid) != 0 || clock_gettime(cid, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  // The server lost its state: its epoch starts again from 0, and every
  // client that asked something hears an ANNOUNCE.
  void restart() {
    set_epoch(0);
    announce_ = true;
  }
  // A server up for a long time (before a round's first request): the
  // round's restart is then one that clients can tell. Two restarts a
  // second or two apart are not: an epoch that goes back by at most a
  // second is taken as the same life (RFC 6887 section 8.5).
  void long_up() { set_epoch(100000); }

 private:
  void set_epoch(uint32_t offset) {
    epoch_base_ms_ = now_ms();
    epoch_offset_ = offset;
  }
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count();
  }
  uint32_t epoch() const { return epoch_offset_ + uint32_t((now_ms() - epoch_base_ms_) / 1000); }

  // A request of a mapping (protocol and internal port): a renewal when
  // its previous one is at least 3/8 of the grant old (the next renewal
  // point is half the grant after a success), a resend when closer.
  void track(const uint8_t *r) {
    const uint32_t grant = grant_.load(std::memory_order_relaxed);
    if (grant == 0 || (r[4] | r[5] | r[6] | r[7]) == 0) return;
    const uint32_t key = (r[36] == 17 ? 0x10000u : 0u) | uint32_t(r[40] << 8 | r[41]);
    const uint32_t now =
        1 + uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start_).count());
    const uint32_t prev = last_ms_[key].exchange(now, std::memory_order_relaxed);
    if (prev == 0) return;
    if (uint64_t(now - prev) * 8 >= uint64_t(grant) * 3000)
      ++renewals_;
    else
      ++resends_;
  }

  void answer(uint8_t *a, size_t len) {
    a[1] = 0x80 | a[1];
    uint32_t asked;
    std::memcpy(&asked, a + 4, 4);
    const uint32_t grant = grant_.load(std::memory_order_relaxed);
    if (grant != 0 && ntohl(asked) > grant) {
      const uint32_t g = htonl(grant);
      std::memcpy(a + 4, &g, 4);
    }
    a[2] = 0;
    a[3] = 0;  // SUCCESS
    uint32_t e = htonl(epoch());
    std::memcpy(a + 8, &e, 4);
    std::memset(a + 12, 0, 12);
    if (a[4] == 0 && a[5] == 0 && a[6] == 0 && a[7] == 0) ++deletions_;
    if (a[42] == 0 && a[43] == 0) std::memcpy(a + 42, a + 40, 2);
    static const uint8_t ext[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7};
    std::memcpy(a + 44, ext, 16);
    (void)len;
  }

  void send_announce(const std::vector<sockaddr_in> &peers) {
    for (const sockaddr_in &to : peers) {
      uint8_t a[24] = {2, 0x80, 0, 0};
      uint32_t e = htonl(epoch());
      std::memcpy(a + 8, &e, 4);
      sendto(fd_, a, sizeof a, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
  }

  void run() {
    static uint8_t bufs[kBatch][1100];
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_in from[kBatch];
    std::vector<sockaddr_in> peers;
    while (!stop_) {
      if (announce_.exchange(false)) send_announce(peers);
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs[i], sizeof bufs[i]};
        std::memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      // Asked for before the requests of this batch were sent.
      if (forget_peers_.exchange(false)) peers.clear();
      int out = 0;
      for (int i = 0; i < n; ++i) {
        uint8_t *r = bufs[i];
        if (msgs[i].msg_len < kMapLen || r[0] != 2 || r[1] != 1) continue;
        ++requests_;
        track(r);
        answer(r, kMapLen);
        if (peers.size() < 16) {
          bool known = false;
          for (const sockaddr_in &s : peers)
            known = known || (s.sin_port == from[i].sin_port && s.sin_addr.s_addr == from[i].sin_addr.s_addr);
          if (!known) peers.push_back(from[i]);
        }
        iovs[out] = {r, kMapLen};
        msgs[out].msg_hdr.msg_name = &from[i];
        msgs[out].msg_hdr.msg_namelen = sizeof from[i];
        msgs[out].msg_hdr.msg_iov = &iovs[out];
        msgs[out].msg_hdr.msg_iovlen = 1;
        ++out;
      }
      for (int sent = 0; sent < out;) {
        int k = sendmmsg(fd_, msgs + sent, unsigned(out - sent), 0);
        if (k <= 0) break;
        sent += k;
      }
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> announce_{false};
  std::atomic<bool> forget_peers_{false};
  std::atomic<unsigned long> requests_{0};
  std::atomic<unsigned long> deletions_{0};
  std::atomic<unsigned long> renewals_{0};
  std::atomic<unsigned long> resends_{0};
  std::atomic<uint32_t> grant_{0};
  // Each mapping's last request (ms since start_ + 1; 0: none), by
  // protocol (TCP, UDP) and internal port.
  std::vector<std::atomic<uint32_t>> last_ms_ = std::vector<std::atomic<uint32_t>>(0x20000);
  const clock_type::time_point start_ = clock_type::now();
  std::atomic<int64_t> epoch_base_ms_{now_ms()};
  std::atomic<uint32_t> epoch_offset_{100000};
};

struct raw_result {
  double secs = 0, cpu_us = 0;
};

// The raw clients' MAP request number id (version 2, MAP and lifetime 120
// written once by the caller): its nonce, TCP and an internal port.
void number_request(uint8_t *req, size_t id) {
  std::memcpy(req + 24, &id, sizeof id);
  req[36] = 6;
  const uint16_t port = htons(uint16_t(1024 + id % 60000));
  std::memcpy(req + 40, &port, 2);
}

// The exchange limit: one UDP socket, 64 requests in flight, one datagram
// per call.
raw_result raw_exchange(size_t n) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = server_sockaddr();
  connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  uint8_t req[kMapLen] = {2, 1};
  req[7] = 120;
  size_t sent = 0, got = 0;
  auto send_next = [&] {
    number_request(req, sent);
    if (send(fd, req, sizeof req, 0) == ssize_t(sizeof req)) ++sent;
  };
  const double cpu0 = thread_cpu_secs();
  auto t0 = clock_type::now();
  while (sent < n && sent < 64) send_next();
  uint8_t ans[1100];
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
      std::fprintf(stderr, "burst_bench: raw client: an answer was lost\n");
      break;
    }
    while (recv(fd, ans, sizeof ans, MSG_DONTWAIT) > 0) {
      ++got;
      if (sent < n) send_next();
    }
  }
  raw_result out{secs_since(t0), (thread_cpu_secs() - cpu0) * 1e6 / double(n)};
  close(fd);
  return out;
}

// The kernel's share of the exchange: a client that does nothing but
// send and receive the way the library does (512 requests in flight,
// requests leaving as segmentation-offload messages of up to 64
// datagrams, answers taken 64 per call). Its CPU per mapping is the floor
// no client's can go below on this machine; on loopback it includes the
// responder's receive work, which the sender's kernel does.
raw_result floor_exchange(size_t n) {
  constexpr size_t kWindow = 512, kSegments = 64, kAnswer = 1100;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int want = int(kWindow * 2048);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  sockaddr_in sa = server_sockaddr();
  connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  static uint8_t reqs[kSegments][kMapLen];
  static uint8_t answers[kSegments][kAnswer];
  for (uint8_t *req : reqs) {
    std::memset(req, 0, kMapLen);
    req[0] = 2;
    req[1] = 1;
    req[7] = 120;
  }
  bool segment = true;
  size_t sent = 0, got = 0;
  auto send_more = [&](size_t k) {
    k = std::min(k, n - sent);
    while (k > 0) {
      const size_t m = std::min(k, kSegments);
      iovec iov[kSegments];
      for (size_t i = 0; i < m; ++i) {
        number_request(reqs[i], sent + i);
        iov[i] = {reqs[i], kMapLen};
      }
      alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = m;
      if (segment) {
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = kMapLen;
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      if (segment && sendmsg(fd, &mh, 0) < 0) segment = false;  // then one datagram per call
      if (!segment)
        for (size_t i = 0; i < m; ++i) send(fd, reqs[i], kMapLen, 0);
      sent += m;
      k -= m;
    }
  };
  mmsghdr msgs[kSegments];
  iovec iov[kSegments];
  const double cpu0 = thread_cpu_secs();
  auto t0 = clock_type::now();
  send_more(kWindow);
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
      std::fprintf(stderr, "burst_bench: floor client: an answer was lost\n");
      break;
    }
    std::memset(msgs, 0, sizeof msgs);
    for (size_t i = 0; i < kSegments; ++i) {
      iov[i] = {answers[i], kAnswer};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int k = recvmmsg(fd, msgs, kSegments, MSG_DONTWAIT, nullptr);
    if (k > 0) {
      got += size_t(k);
      send_more(size_t(k));
    }
  }
  raw_result out{secs_since(t0), (thread_cpu_secs() - cpu0) * 1e6 / double(n)};
  close(fd);
  return out;
}

// ---- the library side -----------------------------------------------

size_t g_active = 0;
size_t g_deleted = 0;
size_t g_failed = 0;
// During the keep-alive window: the items that reported an error or
// stopped being active.
std::unordered_set<pcpitem *> *g_lost = nullptr;

void on_status(pcpitem *item, pcpresult result) {
  if (g_lost != nullptr && (result != PCPRESULT_OK || !pcpc_item_is_active(item))) g_lost->insert(item);
  if (result == PCPRESULT_OK && pcpc_item_is_active(item)) {
    if (pcpc_item_get_userdata(item) == nullptr) {
      pcpc_item_set_userdata(item, item);
      ++g_active;
    }
  } else if (result != PCPRESULT_OK) {
    ++g_failed;
  }
}
void on_deleted(pcpitem *, pcpresult) {
  ++g_deleted;
}

struct wait_for {
  size_t *counter;
  size_t target;
};
int reached(void *arg) {
  auto *w = static_cast<wait_for *>(arg);
  return *w->counter >= w->target;
}

struct pending_scan {
  std::vector<pcpitem *> *items;
  clock_type::time_point last;
};
bool any_pending(const std::vector<pcpitem *> &items) {
  for (pcpitem *item : items)
    if (pcpc_reply_pending(item)) return true;
  return false;
}
// Scans at most every 5 ms, so that the scan does not slow the loop.
int none_pending(void *arg) {
  auto *s = static_cast<pending_scan *>(arg);
  if (secs_since(s->last) < 0.005) return 0;
  s->last = clock_type::now();
  return any_pending(*s->items) ? 0 : 1;
}

int print_to_stderr(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int k = std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  return k;
}

// The first few items a phase still waits for, as the library shows them.
void show_pending(const std::vector<pcpitem *> &items, const char *phase) {
  size_t pending = 0;
  for (pcpitem *item : items) {
    if (!pcpc_reply_pending(item)) continue;
    if (++pending > 3) continue;
    std::fprintf(stderr, "burst_bench: %s: waiting for:\n", phase);
    pcpc_item_show(item, print_to_stderr, nullptr);
  }
  std::fprintf(stderr, "burst_bench: %s: %zu of %zu items wait for an answer\n", phase, pending, items.size());
  if (pending == 0 && !items.empty()) {
    std::fprintf(stderr, "burst_bench: %s: the first and the last item:\n", phase);
    pcpc_item_show(items.front(), print_to_stderr, nullptr);
    pcpc_item_show(items.back(), print_to_stderr, nullptr);
  }
}

struct round_result {
  size_t n = 0;
  double raw = 0, raw_cpu_us = 0, lib = 0, cpu_us = 0, user_us = 0, create_us = 0;
  double heap_per_item = 0, rss_per_item = 0;
  size_t active = 0;
  unsigned long requests = 0;
  double restart = 0;
  unsigned long restart_requests = 0;
  bool restart_done = false;
  double shutdown = 0;
  size_t deleted = 0;
  unsigned long deletions = 0;
  // The keep-alive window (secs 0: none).
  double ka_secs = 0, ka_lib_pct = 0, ka_proc_pct = 0, ka_resp_pct = 0;
  unsigned long ka_requests = 0, ka_renewals = 0, ka_resends = 0;
  size_t ka_active = 0, ka_lost = 0;
};

// Keeps the active mappings for secs of real time, the loop waiting as an
// application's would (for IO or the next timer, nothing else).
void keepalive_window(responder &r, const std::vector<pcpitem *> &items, double secs, round_result &out) {
  std::unordered_set<pcpitem *> lost;
  g_lost = &lost;
  r.reset_counts();
  const double lib0 = thread_cpu_secs(), proc0 = process_cpu_secs(), resp0 = r.cpu_secs();
  auto t0 = clock_type::now();
  for (double left = secs; left > 0; left = secs - secs_since(t0)) zvrt_loop_wait(int(left * 1000) + 1);
  const double wall = secs_since(t0);
  out.ka_secs = wall;
  out.ka_lib_pct = (thread_cpu_secs() - lib0) * 100 / wall;
  out.ka_proc_pct = (process_cpu_secs() - proc0) * 100 / wall;
  out.ka_resp_pct = (r.cpu_secs() - resp0) * 100 / wall;
  out.ka_requests = r.requests();
  out.ka_renewals = r.renewals();
  out.ka_resends = r.resends();
  for (pcpitem *item : items) {
    if (pcpc_item_is_active(item))
      ++out.ka_active;
    else
      lost.insert(item);
  }
  out.ka_lost = lost.size();
  g_lost = nullptr;
}

round_result library_round(responder &r, size_t n, int timeout_ms, double keepalive_secs) {
  round_result out;
  out.n = n;
  inaddr server{};
  csock_str2inaddr(kServerAddr, &server);
  r.long_up();
  pcpc_ctx *ctx = pcpc_create_sk(&server, 0);
  if (ctx == nullptr) {
    std::fprintf(stderr, "burst_bench: pcpc_create_sk failed\n");
    std::exit(2);
  }
  std::vector<pcpitem *> items;
  items.reserve(n);
  g_active = g_deleted = g_failed = 0;
  r.reset_counts();
  r.forget_mappings();
  malloc_trim(0);
  const long heap0 = heap_bytes(), rss0 = rss_bytes();

  const double cpu0 = thread_cpu_secs(), user0 = thread_user_secs();
  auto t0 = clock_type::now();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t protocol = (i & 1) ? 17 : 6;
    const uint16_t iport = uint16_t(1024 + (i / 2) % 64000);
    pcpitem *item = pcpc_map_alloc(ctx, protocol, nullptr, iport, nullptr, 0, 7200, 0, on_status, nullptr, on_deleted);
    if (item == nullptr) break;
    items.push_back(item);
  }
  for (pcpitem *item : items) pcpc_item_activate(item);
  const double created = secs_since(t0);
  wait_for w{&g_active, n};
  zvrt_loop_run_until(reached, &w, timeout_ms);
  out.lib = secs_since(t0);
  out.cpu_us = (thread_cpu_secs() - cpu0) * 1e6 / double(n);
  out.user_us = (thread_user_secs() - user0) * 1e6 / double(n);
  out.create_us = created * 1e6 / double(n);
  out.active = g_active;
  out.requests = r.requests();
  out.heap_per_item = double(heap_bytes() - heap0) / double(n);
  out.rss_per_item = double(rss_bytes() - rss0) / double(n);

  if (keepalive_secs > 0) keepalive_window(r, items, keepalive_secs, out);

  // The server restarts: every item sends again after the context's
  // random delay; timed from the first request seen.
  r.reset_counts();
  r.restart();
  auto tr = clock_type::now();
  while (r.requests() == 0 && secs_since(tr) < 10) zvrt_loop_wait(5);
  auto t1 = clock_type::now();
  pending_scan scan{&items, clock_type::now()};
  struct seen {
    responder *r;
    size_t n;
    pending_scan *scan;
  } s{&r, n, &scan};
  zvrt_loop_run_until(
      [](void *arg) -> int {
        auto *x = static_cast<seen *>(arg);
        return x->r->requests() >= x->n && none_pending(x->scan) != 0;
      },
      &s, timeout_ms);
  out.restart = secs_since(t1);
  out.restart_requests = r.requests();
  out.restart_done = out.restart_requests >= n && !any_pending(items);
  if (!out.restart_done) show_pending(items, "restart");

  // Shutdown: every item deleted at once.
  r.reset_counts();
  auto t2 = clock_type::now();
  for (pcpitem *item : items) pcpc_item_delete(item);
  wait_for wd{&g_deleted, items.size()};
  zvrt_loop_run_until(reached, &wd, timeout_ms);
  out.shutdown = secs_since(t2);
  out.deleted = g_deleted;
  out.deletions = r.deletions();
  pcpc_destroy(ctx);
  for (int i = 0; i < 10; ++i) zvrt_loop_wait(1);
  return out;
}

std::vector<size_t> parse_sizes(const char *text) {
  std::vector<size_t> out;
  for (const char *p = text; *p != 0;) {
    char *end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p) break;
    out.push_back(v);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<size_t> sizes{1000, 10000, 100000};
  int runs = 1;
  bool smoke = false, bus = false, monitor = false;
  double keepalive = 0;
  long grant = -1;
  int timeout_s = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--n" && i + 1 < argc)
      sizes = parse_sizes(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (a == "--smoke")
      smoke = true;
    else if (a == "--bus")
      bus = true;
    else if (a == "--monitor")
      bus = monitor = true;
    else if (a == "--keepalive" && i + 1 < argc)
      keepalive = std::atof(argv[++i]);
    else if (a == "--grant" && i + 1 < argc)
      grant = std::atol(argv[++i]);
    else if (a == "--timeout" && i + 1 < argc)
      timeout_s = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: burst_bench [--n 1000,10000,100000] [--runs R] [--bus] [--monitor]\n"
                   "                   [--keepalive SECS] [--grant SECS] [--timeout SECS] [--smoke]\n");
      return 2;
    }
  }
  if (smoke) sizes = {1000};
  enter_namespaces();
  pid_t bus_pid = -1, monitor_pid = -1;
  if (bus) {
    // The library's own lines about the bus (events held back or not sent).
    zvrt_log_to_stderr(1);
    bus_pid = start_bus();
    if (bus_pid < 0) {
      std::fprintf(stderr, "burst_bench: no private bus (dbus-daemon)\n");
      return 2;
    }
    if (libpcp_init(0) < 0) std::fprintf(stderr, "burst_bench: libpcp_init failed\n");
    if (monitor) {
      monitor_pid = spawn({ZV_BENCH_PCPC, "monitor"}, -1);
      // The monitor registers for the records before the first burst.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  std::printf("bus: %s\n", monitor ? "private, with pcpc monitor" : bus ? "private" : "none");
  responder r;
  if (grant < 0) grant = keepalive > 0 ? 120 : 0;
  r.set_grant(uint32_t(grant));
  if (grant > 0) std::printf("grant: %ld s\n", grant);
  std::vector<round_result> kept;
  bool ok = true;
  std::printf("%8s %9s %10s %12s %9s %6s %9s %9s %9s %9s %8s %8s %10s | %9s %10s | %9s %8s\n", "N", "raw_s",
              "raw_cpu_us", "floor_cpu_us", "lib_s", "ratio", "cpu_us", "cpu_ratio", "user_us", "create_us", "heap_B",
              "rss_B", "requests", "restart_s", "restart_rq", "delete_s", "deleted");
  for (size_t n : sizes) {
    for (int run = 0; run < runs; ++run) {
      const raw_result raw = raw_exchange(n);
      const raw_result floor = floor_exchange(n);
      r.reset_counts();
      const int timeout_ms = timeout_s > 0 ? timeout_s * 1000 : smoke ? 60000 : 300000;
      round_result res = library_round(r, n, timeout_ms, keepalive);
      res.raw = raw.secs;
      res.raw_cpu_us = raw.cpu_us;
      std::printf(
          "%8zu %9.4f %10.2f %12.2f %9.4f %6.2f %9.2f %9.2f %9.2f %9.2f %8.0f %8.0f %10lu | %9.4f %10lu | %9.4f %8zu\n",
          n, res.raw, res.raw_cpu_us, floor.cpu_us, res.lib, res.lib / res.raw, res.cpu_us, res.cpu_us / res.raw_cpu_us,
          res.user_us, res.create_us, res.heap_per_item, res.rss_per_item, res.requests, res.restart,
          res.restart_requests, res.shutdown, res.deleted);
      std::fflush(stdout);
      if (res.active != n || !res.restart_done || res.deleted != n) {
        std::fprintf(stderr, "burst_bench: N=%zu: %zu active, restart %s, %zu deleted\n", n, res.active,
                     res.restart_done ? "answered" : "unanswered", res.deleted);
        ok = false;
      }
      if (keepalive > 0) {
        kept.push_back(res);
        if (res.ka_lost != 0) ok = false;
      }
    }
  }
  if (!kept.empty()) {
    std::printf("\nkeep-alive (CPU as %% of one core; proc_cpu includes the responder's resp_cpu):\n");
    std::printf("%8s %9s %9s %9s %9s %10s %10s %8s %8s %8s %10s\n", "N", "window_s", "lib_cpu%", "proc_cpu%",
                "resp_cpu%", "requests", "renewals", "resends", "active", "lost", "lib_us/rn");
    for (const round_result &k : kept)
      std::printf("%8zu %9.1f %9.3f %9.3f %9.3f %10lu %10lu %8lu %8zu %8zu %10.2f\n", k.n, k.ka_secs, k.ka_lib_pct,
                  k.ka_proc_pct, k.ka_resp_pct, k.ka_requests, k.ka_renewals, k.ka_resends, k.ka_active, k.ka_lost,
                  k.ka_renewals != 0 ? k.ka_lib_pct * k.ka_secs * 1e4 / double(k.ka_renewals) : 0.0);
  }
  if (bus) {
    auto t0 = clock_type::now();
    libpcp_exit();
    std::printf("libpcp_exit: %.4f s\n", secs_since(t0));
    stop_child(monitor_pid);
    stop_child(bus_pid);
  }
  return ok ? 0 : 1;
}
