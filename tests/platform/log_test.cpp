// Log lines, debug categories, trace rings and the small utilities.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "support/zvtest.h"

namespace {

TEST(RtLog, LinesReachTheHookExactly) {
  zvtest::LogCapture logs;
  errmsg("pcpc_item_execute: %s: in status %s", "MAP#1", "active");
  bugmsg("pcpc_item_timer: %s: ctx not set", "MAP#2");
  infomsg("info %d", 3);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"pcpc_item_execute: MAP#1: in status active",
                                                    "pcpc_item_timer: MAP#2: ctx not set", "info 3"}));
}

TEST(RtLog, SyserrorAppendsTheSystemTextAndKeepsErrno) {
  zvtest::LogCapture logs;
  errno = ENOENT;
  syserror("open %s", "/nonexistent");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(logs.has(std::string("open /nonexistent: ") + std::strerror(ENOENT)));
}

TEST(RtLog, OneEventIsOneLine) {
  zvtest::LogCapture logs;
  errmsg("two\nlines");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].find('\n'), std::string::npos);
}

TEST(RtLog, HookRemovedStopsCapture) {
  std::vector<std::string> seen;
  zvrt_log_set_hook(
      [](int, const char *line, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(line); }, &seen);
  errmsg("one");
  zvrt_log_set_hook(nullptr, nullptr);
  errmsg("two");
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

TEST(RtDebug, HandlesAreStablePerName) {
  int a = debug_gethandle("rt_test_a");
  int b = debug_gethandle("rt_test_b");
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(debug_gethandle("rt_test_a"), a);
  EXPECT_LT(debug_gethandle(""), 0);
  // Categories are off unless ZVRT_DEBUG names them.
  EXPECT_FALSE(debug_enabled(a));
  zvtest::LogCapture logs;
  dbgmsg(a, "hidden");
  EXPECT_TRUE(logs.lines().empty());
}

TEST(RtRing, KeepsTheLastLinesOldestFirstWithinItsSize) {
  shringbuf *ring = shringbuf_init("rt_test_ring", 16);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(shringbuf_init("rt_test_ring", 16), ring);  // shared by name
  shringbuf_add(ring, "%s", "aaaa");
  shringbuf_add(ring, "bbbb\n");
  shringbuf_add(ring, "cc%d", 42);
  char out[64];
  shringbuf_read(ring, out, sizeof out);
  EXPECT_STREQ(out, "aaaa\nbbbb\ncc42\n");
  shringbuf_add(ring, "dddd");  // 20 bytes in all: the oldest goes
  shringbuf_read(ring, out, sizeof out);
  EXPECT_STREQ(out, "bbbb\ncc42\ndddd\n");
}

TEST(RtUtil, RandomNumbersVary) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(utillib_random());
  EXPECT_GT(seen.size(), 8u);
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_EQ(utillib_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(utillib_random_bytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// Numbers come from per-thread state (a pool of kernel bytes for nonces,
// a seeded generator for spreading timers): a forked child must not draw
// what its parent draws next (nonces would repeat, and timers spread alike
// would stay together).
struct generator_case {
  const char *name;
  uint32_t (*draw)();
};

class RtRandom : public testing::TestWithParam<generator_case> {};

TEST_P(RtRandom, ForkedChildDrawsOtherNumbers) {
  uint32_t (*draw)() = GetParam().draw;
  std::set<uint32_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(draw());  // also fills the state
  EXPECT_GT(seen.size(), 8u);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t v[8];
    for (auto &x : v) x = draw();
    ssize_t n = write(pipefd[1], v, sizeof v);
    _exit(n == static_cast<ssize_t>(sizeof v) ? 0 : 1);
  }
  uint32_t mine[8], child[8];
  for (auto &x : mine) x = draw();
  ASSERT_EQ(read(pipefd[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_NE(std::memcmp(mine, child, sizeof mine), 0);
}

INSTANTIATE_TEST_SUITE_P(Generators, RtRandom,
                         testing::Values(generator_case{"nonce", utillib_random},
                                         generator_case{"spread", utillib_random_spread}),
                         [](const testing::TestParamInfo<generator_case> &p) { return p.param.name; });

struct proto_case {
  int number;
  const char *text;
};

class RtProtoText : public testing::TestWithParam<proto_case> {};

TEST_P(RtProtoText, NameOrNumber) {
  EXPECT_STREQ(ipproto2str(GetParam().number), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, RtProtoText,
                         testing::Values(proto_case{IPPROTO_TCP, "tcp"}, proto_case{IPPROTO_UDP, "udp"},
                                         proto_case{IPPROTO_ICMP, "icmp"}, proto_case{IPPROTO_ICMPV6, "icmpv6"},
                                         proto_case{IPPROTO_SCTP, "sctp"}, proto_case{IPPROTO_UDPLITE, "udplite"},
                                         proto_case{IPPROTO_DCCP, "dccp"}, proto_case{200, "200"}));

TEST(RtUtil, TimeTextIsLocalDateAndTime) {
  std::string text = time2str(std::time(nullptr));
  // "2026-12-22 17:31:12"
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  ASSERT_EQ(text.size(), shape.size()) << text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd')
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    else
      EXPECT_EQ(text[i], shape[i]) << text;
  }
}

TEST(RtUtil, ProgramNameIsTheExecutables) {
  EXPECT_STREQ(zelcsock_pgmname(), program_invocation_short_name);
}

TEST(RtUtil, SocketLayerInitIsIdempotent) {
  libzelcsock_init();
  libzelcsock_init();
}

TEST(RtUtil, TmpbufLockNests) {
  csock_tmpbuf_lock();
  csock_tmpbuf_lock();
  csock_tmpbuf_unlock();
  csock_tmpbuf_unlock();
}

}  // namespace
