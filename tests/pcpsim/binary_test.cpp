// The pcpsim binary itself: real UDP sockets on loopback addresses of its
// own (127.53.51.x, so tests run in parallel), signals, the control socket,
// standard input and the command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json_check.h"
#include "pcpsim/engine/pcp_parse.h"
#include "request_builder.h"

#ifndef PCPSIM_BINARY
#error "PCPSIM_BINARY must name the pcpsim executable"
#endif

namespace pcpsim_test {
namespace {

constexpr int kWaitMs = 5000;

// A pcpsim child process with its standard output (and input) on pipes.
class Pcpsim {
 public:
  Pcpsim() = default;
  Pcpsim(const Pcpsim &) = delete;
  Pcpsim &operator=(const Pcpsim &) = delete;
  ~Pcpsim() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_, in_})
      if (fd >= 0) close(fd);
  }

  void start(const std::vector<std::string> &args) {
    int out[2], err[2], in[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(in), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) close(fd);
      std::vector<char *> argv;
      std::string path = PCPSIM_BINARY;
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (std::string &a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(in[0]);
    out_ = out[0];
    err_ = err[0];
    in_ = in[1];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }

  // Reads standard output until a line after the last one found contains
  // `needle`.
  std::optional<std::string> wait_line(const std::string &needle, int timeout_ms = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (; scanned_ < lines_.size(); ++scanned_)
        if (lines_[scanned_].find(needle) != std::string::npos) return lines_[scanned_++];
      if (std::chrono::steady_clock::now() >= deadline) break;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
        lines_.push_back(partial_.substr(0, nl));
    }
    ADD_FAILURE() << "no line with \"" << needle << "\"; output so far:\n" << all_output();
    return std::nullopt;
  }

  std::string all_output() const {
    std::string s;
    for (const auto &l : lines_) s += l + "\n";
    return s + partial_;
  }
  const std::vector<std::string> &lines() const { return lines_; }

  void write_stdin(const std::string &text) { ASSERT_EQ(write(in_, text.data(), text.size()), (ssize_t)text.size()); }
  void signal(int signo) { ASSERT_EQ(kill(pid_, signo), 0); }
  pid_t pid() const { return pid_; }

  // Waits for the process to end; its exit status, or -1.
  int wait_exit(int timeout_ms = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }
  std::string read_stderr() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  std::vector<std::string> lines_;
  size_t scanned_ = 0;
  std::string partial_;
};

// A UDP client socket on its own loopback address.
class Client {
 public:
  explicit Client(const char *addr) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0) << std::strerror(errno);
    uint8_t b[4];
    std::memcpy(b, &sin.sin_addr, 4);
    address = v4(b[0], b[1], b[2], b[3]);
  }
  ~Client() { close(fd_); }

  void send(const std::vector<uint8_t> &bytes, const char *server, uint16_t port = 5351) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, server, &to.sin_addr);
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              (ssize_t)bytes.size());
  }
  std::optional<std::vector<uint8_t>> receive(int timeout_ms = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  RequestBuilder map() const {
    RequestBuilder b = RequestBuilder::map();
    b.client = address;
    return b;
  }

  Addr address{};

 private:
  int fd_ = -1;
};

// A private directory for control sockets and pid files.
class TempDir {
 public:
  TempDir() {
    std::string t = testing::TempDir() + "pcpsim-XXXXXX";
    path = mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (!path.empty()) (void)!system(cmd.c_str());
  }
  std::string path;
};

std::string control(const std::string &socket_path, const std::string &commands) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strncpy(sun.sun_path, socket_path.c_str(), sizeof sun.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
    close(fd);
    return "connect failed";
  }
  EXPECT_EQ(write(fd, commands.data(), commands.size()), (ssize_t)commands.size());
  size_t expected = 0;
  for (char c : commands) expected += c == '\n';
  std::string reply;
  size_t finished = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (finished < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    finished = 0;
    size_t start = 0;
    for (size_t nl; (nl = reply.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = reply.substr(start, nl - start);
      if (line.rfind("ok", 0) == 0 || line.rfind("error:", 0) == 0) ++finished;
    }
  }
  close(fd);
  return reply;
}

TEST(PcpsimBinary, AnswersAMapOverARealSocket) {
  Pcpsim sim;
  sim.start({"--listen", "127.53.51.1"});
  ASSERT_TRUE(sim.wait_line("listening on 127.53.51.1:5351"));
  Client c("127.53.52.1");
  RequestBuilder req = c.map().description("demo");
  c.send(req.bytes(), "127.53.51.1");
  auto bytes = c.receive();
  ASSERT_TRUE(bytes);
  pcpsim::Response r = pcpsim::parse_response(*bytes);
  ASSERT_TRUE(r.complete()) << r.problem;
  EXPECT_EQ(bytes->at(1), 0x81);
  EXPECT_EQ(r.result, pcpsim::kSuccess);
  EXPECT_EQ(r.lifetime, 3600u);
  EXPECT_LE(r.epoch, 2u);
  EXPECT_EQ(r.nonce, req.nonce);
  EXPECT_EQ(r.assigned_external_port, 8080);
  EXPECT_EQ(r.assigned_external_addr, v4(203, 0, 113, 1));
  EXPECT_EQ(r.options.description, "demo");
  EXPECT_TRUE(sim.wait_line("request from 127.53.52.1:"));
  EXPECT_TRUE(sim.wait_line("mapping created: MAP tcp 127.53.52.1:8080 -> 203.0.113.1:8080"));
  EXPECT_TRUE(sim.wait_line("answer to 127.53.52.1:"));
}

TEST(PcpsimBinary, RestartOnSigusr1AnnouncesToTheClient) {
  Pcpsim sim;
  sim.start({"--listen", "127.53.51.2", "--lifetime", "10", "--no-multicast"});
  ASSERT_TRUE(sim.wait_line("listening"));
  Client c("127.53.52.2");
  c.send(c.map().bytes(), "127.53.51.2");
  auto answer = c.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(pcpsim::parse_response(*answer).lifetime, 10u);

  sim.signal(SIGUSR1);
  auto announce = c.receive();
  ASSERT_TRUE(announce);
  ASSERT_EQ(announce->size(), 24u);
  pcpsim::Response r = pcpsim::parse_response(*announce);
  EXPECT_EQ(announce->at(1), 0x80);
  EXPECT_EQ(r.result, pcpsim::kSuccess);
  EXPECT_EQ(r.epoch, 0u);
  EXPECT_TRUE(sim.wait_line("restart: 1 mappings forgotten"));

  c.send(c.map().bytes(), "127.53.51.2");  // the same nonce: a new mapping now
  ASSERT_TRUE(c.receive());
  EXPECT_TRUE(sim.wait_line("mapping created"));

  sim.signal(SIGUSR2);
  announce = c.receive();
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->size(), 24u);
  EXPECT_TRUE(sim.wait_line("SIGUSR2: announce"));
}

TEST(PcpsimBinary, ControlSocketChangesKnobsAndQuits) {
  TempDir dir;
  const std::string sock = dir.path + "/ctl";
  Pcpsim sim;
  sim.start({"--listen", "127.53.51.3", "--no-multicast", "--control", sock});
  ASSERT_TRUE(sim.wait_line("listening"));
  Client c("127.53.52.3");
  c.send(c.map().bytes(), "127.53.51.3");  // makes the client known for ANNOUNCE
  ASSERT_TRUE(c.receive());

  EXPECT_EQ(control(sock, "result NO_RESOURCES 1\n"), "ok\n");
  c.send(c.map().bytes(), "127.53.51.3");
  auto a = c.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(pcpsim::parse_response(*a).result, pcpsim::kNoResources);
  c.send(c.map().bytes(), "127.53.51.3");
  a = c.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(pcpsim::parse_response(*a).result, pcpsim::kSuccess);

  EXPECT_EQ(control(sock, "restart\nbogus\n"), "ok\nerror: unknown command or wrong arguments: bogus (try help)\n");
  a = c.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 24u);  // the restart's ANNOUNCE
  EXPECT_EQ(control(sock, "mappings\n"), "ok 0 mappings\n");

  EXPECT_EQ(control(sock, "quit\n"), "ok\n");
  EXPECT_EQ(sim.wait_exit(), 0);
  struct stat st {};
  EXPECT_NE(lstat(sock.c_str(), &st), 0);  // removed at exit
}

TEST(PcpsimBinary, CommandsOnStandardInput) {
  Pcpsim sim;
  sim.start({"--listen", "127.53.51.4", "--no-multicast", "--stdin"});
  ASSERT_TRUE(sim.wait_line("listening"));
  sim.write_stdin("lifetime 10\n");
  ASSERT_TRUE(sim.wait_line("control: lifetime 10"));
  Client c("127.53.52.4");
  c.send(c.map().bytes(), "127.53.51.4");
  auto a = c.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(pcpsim::parse_response(*a).lifetime, 10u);
}

TEST(PcpsimBinary, JsonLinesAreObjects) {
  Pcpsim sim;
  sim.start({"--listen", "127.53.51.5", "--no-multicast", "--json"});
  ASSERT_TRUE(sim.wait_line("\"event\":\"listening\""));
  Client c("127.53.52.5");
  c.send(c.map().description("j").bytes(), "127.53.51.5");
  ASSERT_TRUE(c.receive());
  c.send({2, 1, 0}, "127.53.51.5");  // dropped: too short
  ASSERT_TRUE(sim.wait_line("\"event\":\"drop\""));
  for (const std::string &line : sim.lines()) EXPECT_TRUE(JsonCheck::valid(line)) << line;
  EXPECT_NE(sim.all_output().find("\"event\":\"answer\""), std::string::npos);
}

TEST(PcpsimBinary, StopsCleanlyOnSigtermAndSigint) {
  for (int signo : {SIGTERM, SIGINT}) {
    TempDir dir;
    const std::string pid_file = dir.path + "/pid";
    Pcpsim sim;
    sim.start({"--listen", "127.53.51.6", "--no-multicast", "--pid-file", pid_file});
    ASSERT_TRUE(sim.wait_line("listening"));
    FILE *f = fopen(pid_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int pid = 0;
    EXPECT_EQ(fscanf(f, "%d", &pid), 1);
    fclose(f);
    EXPECT_EQ(pid, sim.pid());
    sim.signal(signo);
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_NE(access(pid_file.c_str(), F_OK), 0);
  }
}

TEST(PcpsimBinary, HelpAndBadArguments) {
  Pcpsim help;
  help.start({"--help"});
  EXPECT_TRUE(help.wait_line("--listen"));
  EXPECT_EQ(help.wait_exit(), 0);

  Pcpsim bad;
  bad.start({"--port", "abc"});
  EXPECT_EQ(bad.wait_exit(), 2);
  std::string err = bad.read_stderr();
  EXPECT_EQ(err.rfind("pcpsim: --port: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(PcpsimBinary, AddressInUseFails) {
  Pcpsim first;
  first.start({"--listen", "127.53.51.7", "--no-multicast"});
  ASSERT_TRUE(first.wait_line("listening"));
  Pcpsim second;
  second.start({"--listen", "127.53.51.7", "--no-multicast"});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.read_stderr().find("bind 127.53.51.7 port 5351"), std::string::npos);
}

TEST(PcpsimBinary, AnswersOverIpv6Loopback) {
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) == 0;
  if (probe >= 0) close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback";

  Pcpsim sim;
  sim.start({"--listen", "::1", "--port", "25351", "--no-multicast"});
  ASSERT_TRUE(sim.wait_line("listening on [::1]:25351"));
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6), 0);
  RequestBuilder req = RequestBuilder::map();
  req.client = v6("::1");
  req.suggested_addr = Addr{};
  std::vector<uint8_t> bytes = req.bytes();
  sockaddr_in6 to = sin6;
  to.sin6_port = htons(25351);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            (ssize_t)bytes.size());
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
  std::vector<uint8_t> buf(2048);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  ASSERT_GT(n, 0);
  buf.resize(static_cast<size_t>(n));
  pcpsim::Response r = pcpsim::parse_response(buf);
  EXPECT_EQ(r.result, pcpsim::kSuccess);
  EXPECT_EQ(r.assigned_external_addr, v6("2001:db8::1"));
}

}  // namespace
}  // namespace pcpsim_test
