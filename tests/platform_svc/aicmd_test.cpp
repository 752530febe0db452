// Command registry: the command socket, replies, errors, hooks, the
// serving thread, and the client.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform_svc/ask_peer.h"
#include "support/zvtest.h"

namespace {

pid_t tid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

std::atomic<pid_t> g_answered_by{0};
std::atomic<int> g_closed_tokens{0};
int g_token;
size_t g_big = 0;  // bytes of filler the handler adds

int show_thing(void *arg, csock *conn) {
  g_answered_by = tid();
  aicmd_reply(conn, 225, "thing follows.");
  csock_printf(conn, "token %s\n", arg == &g_token ? "ok" : "missing");
  csock_printf(conn, "thread %d\n", static_cast<int>(tid()));
  for (size_t i = 0; i < g_big; i += 64) csock_printf(conn, "%063zu\n", i);
  return 0;
}
int silent_ok(void *, csock *) {
  return 0;
}
int silent_fail(void *, csock *) {
  return -1;
}
int open_hook(void **slot) {
  *slot = &g_token;
  return 0;
}
void close_hook(void **slot) {
  if (*slot == &g_token) g_closed_tokens++;
  *slot = nullptr;
}
int refusing_hook(void **) {
  return -1;
}

const aicmd_command kShow[] = {
    {"thing", show_thing, "show thing", -1, {}},
    {"quiet", silent_ok, "show quiet", -1, {}},
    {"broken", silent_fail, "show broken", -1, {}},
};
const aicmd_command kLocked[] = {{"door", show_thing, "locked door", -1, {}}};
const aicmd_group kGroups[] = {
    {"show", kShow, 3, open_hook, close_hook, {}},
    {"locked", kLocked, 1, refusing_hook, nullptr, {}},
};
const aicmd_library kTable = {"zvtest", {}, kGroups, 2};

struct answer {
  int code = -2;
  std::string text;
};

// Runs the client on a thread of its own while this thread's loop serves.
answer ask(const std::string &target, const std::string &command) {
  answer a;
  std::atomic<bool> done{false};
  std::thread client([&] {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    a.code = aicmd_client_run(target.c_str(), command.c_str(), out);
    std::fclose(out);
    a.text.assign(buf, len);
    std::free(buf);
    done = true;
  });
  zvrt_loop_run_until([](void *d) { return static_cast<std::atomic<bool> *>(d)->load() ? 1 : 0; }, &done, 15000);
  client.join();
  return a;
}

class CommandRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zvtest::private_var_tmp());
    setenv("ZVRT_CMD_DIR", dir_.c_str(), 1);
    g_big = 0;
    ASSERT_EQ(aicmd_register_library(&kTable), 0);
  }
  void TearDown() override {
    aicmd_unregister_library(&kTable);
    unsetenv("ZVRT_CMD_DIR");
  }

  const std::string dir_ = "/var/tmp/zvcmd";
  const std::string pid_ = std::to_string(getpid());
  const std::string socket_ = dir_ + "/" + zelcsock_pgmname() + "-" + pid_ + ".ctl";
};

TEST_F(CommandRegistry, SocketIsTheProcesssOwn) {
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(socket_.c_str(), &st), 0) << socket_;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A process killed without its exit (kill -9) leaves its socket behind;
// the registry removes such sockets when it starts serving. Sockets of
// live processes and names that are no sockets stay.
TEST(CommandRegistryStart, RemovesTheSocketsOfGoneProcesses) {
  ASSERT_TRUE(zvtest::private_var_tmp());
  const std::string dir = "/var/tmp/zvcmd-stale";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  auto plant_socket = [&](const std::string &name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s/%s", dir.c_str(), name.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0) << name;
    close(fd);  // the file stays, as after kill -9
  };
  const std::string dead = "svc-" + std::to_string(gone) + ".ctl";
  const std::string alive = "init-1.ctl";
  const std::string plain = "notes-" + std::to_string(gone) + ".ctl";
  plant_socket(dead);
  plant_socket(alive);
  FILE *f = std::fopen((dir + "/" + plain).c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  setenv("ZVRT_CMD_DIR", dir.c_str(), 1);
  ASSERT_EQ(aicmd_register_library(&kTable), 0);
  struct stat st;
  EXPECT_NE(lstat((dir + "/" + dead).c_str(), &st), 0) << "the gone process's socket is removed";
  EXPECT_EQ(lstat((dir + "/" + alive).c_str(), &st), 0);
  EXPECT_EQ(lstat((dir + "/" + plain).c_str(), &st), 0);
  EXPECT_EQ(aicmd_unregister_library(&kTable), 0);
  unsetenv("ZVRT_CMD_DIR");
}

// Another process asks; after unregistering, it is refused.
TEST_F(CommandRegistry, AnotherProcessAsksThenIsRefused) {
  auto run_peer = [&](const std::string &command) { return zvtest::ask_from_peer(SVC_PEER, pid_, command); };
  std::string out = run_peer("show thing");
  EXPECT_EQ(out, "225 thing follows.\ntoken ok\nthread " + std::to_string(tid()) + "\ncode 225\n");
  EXPECT_EQ(g_answered_by.load(), tid());
  EXPECT_EQ(aicmd_unregister_library(&kTable), 0);
  struct stat st;
  EXPECT_NE(stat(socket_.c_str(), &st), 0) << "the socket is gone";
  out = run_peer("show thing");
  EXPECT_EQ(out, "code -1\n");
  EXPECT_EQ(aicmd_unregister_library(&kTable), -1) << "nothing left to remove";
}

struct reply_case {
  const char *command;
  int code;
  const char *text;
};

class CommandReplies : public CommandRegistry, public ::testing::WithParamInterface<reply_case> {};

TEST_P(CommandReplies, Answer) {
  answer a = ask(pid_, GetParam().command);
  EXPECT_EQ(a.code, GetParam().code);
  EXPECT_EQ(a.text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandReplies,
    ::testing::Values(reply_case{"show nothing", 500, "500 unknown command: show nothing\n"},
                      reply_case{"bogus", 500, "500 unknown command: bogus\n"},
                      reply_case{"", 500, "500 empty command\n"}, reply_case{"zvtest show quiet", 200, "200 ok\n"},
                      reply_case{"show\tbroken", 550, "550 command failed\n"},
                      reply_case{"locked door", 550, "550 command not available\n"},
                      reply_case{"help", 200,
                                 "200 commands follow.\nzvtest: show thing\nzvtest: show quiet\nzvtest: show "
                                 "broken\nzvtest: locked door\n"}));

TEST_F(CommandRegistry, HooksFrameTheHandler) {
  g_closed_tokens = 0;
  answer a = ask(pid_, "show thing");
  EXPECT_EQ(a.code, 225);
  EXPECT_NE(a.text.find("token ok\n"), std::string::npos);
  EXPECT_EQ(g_closed_tokens.load(), 1);
}

TEST_F(CommandRegistry, ClientFindsTheProcessByProgramName) {
  answer a = ask(zelcsock_pgmname(), "show quiet");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(ask("no-such-program", "show quiet").code, -1);
  EXPECT_EQ(ask("999999999", "show quiet").code, -1);
}

TEST_F(CommandRegistry, LongReplyArrivesWhole) {
  g_big = 1 << 20;
  answer a = ask(pid_, "show thing");
  EXPECT_EQ(a.code, 225);
  EXPECT_GT(a.text.size(), g_big);
  EXPECT_EQ(a.text.substr(a.text.size() - 64), std::string(56, '0') + "1048512\n");
}

TEST_F(CommandRegistry, OverlongLineIsRefused) {
  answer a = ask(pid_, std::string(2000, 'x'));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.text, "500 command line too long\n");
}

// A client that never sends its line is dropped after 30 seconds.
TEST_F(CommandRegistry, IdleConnectionIsClosed) {
  zvrt_clock_set_manual(1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::snprintf(un.sun_path, sizeof un.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
  unsigned long before = zvrt_csock_count();
  for (int i = 0; i < 50 && zvrt_csock_count() == before; i++) zvrt_loop_wait(10);  // accepted
  ASSERT_GT(zvrt_csock_count(), before);
  zvrt_clock_advance(29000);
  zvrt_loop_wait(10);
  pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "still open before the limit";
  zvrt_clock_advance(1000);
  zvrt_loop_wait(10);
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0) << "closed at the limit";
  close(fd);
  zvrt_clock_set_manual(0);
}

// The oldest registration answers; when it goes, the next takes over.
TEST_F(CommandRegistry, SecondThreadTakesOverWhenTheFirstUnregisters) {
  std::atomic<int> phase{0};
  std::atomic<pid_t> other{0};
  std::thread t([&] {
    other = tid();
    if (aicmd_register_library(&kTable) != 0) return;
    phase = 1;
    while (phase < 3) zvrt_loop_wait(10);
    aicmd_unregister_library(&kTable);
  });
  while (phase < 1) std::this_thread::yield();
  EXPECT_EQ(ask(pid_, "show thing").code, 225);
  EXPECT_EQ(g_answered_by.load(), tid()) << "the first registrant answers";

  ASSERT_EQ(aicmd_unregister_library(&kTable), 0);
  answer a;
  for (int i = 0; i < 100 && a.code != 225; i++) {
    zvrt_loop_wait(10);
    a = ask(pid_, "show thing");
  }
  EXPECT_EQ(a.code, 225);
  EXPECT_EQ(g_answered_by.load(), other.load()) << "the second thread took over";
  phase = 3;
  t.join();
  EXPECT_EQ(ask(pid_, "show thing").code, -1) << "nobody is left";
  ASSERT_EQ(aicmd_register_library(&kTable), 0);  // for TearDown
}

// The serving thread ends without unregistering: the next one takes over.
TEST_F(CommandRegistry, ServingThreadEndHandsOver) {
  ASSERT_EQ(aicmd_unregister_library(&kTable), 0);
  std::atomic<int> phase{0};
  std::thread t([&] {
    if (aicmd_register_library(&kTable) != 0) return;
    phase = 1;
    while (phase < 2) zvrt_loop_wait(10);
  });
  while (phase < 1) std::this_thread::yield();
  ASSERT_EQ(aicmd_register_library(&kTable), 0);
  EXPECT_EQ(ask(pid_, "show thing").code, 225);
  EXPECT_NE(g_answered_by.load(), tid()) << "the first registrant answers";
  phase = 2;
  t.join();
  answer a;
  for (int i = 0; i < 100 && a.code != 225; i++) {
    zvrt_loop_wait(10);
    a = ask(pid_, "show thing");
  }
  EXPECT_EQ(a.code, 225);
  EXPECT_EQ(g_answered_by.load(), tid());
}

TEST(CommandRegistryUse, ReplyOutsideACommandIsRefused) {
  zvtest::LogCapture log;
  EXPECT_EQ(aicmd_reply(nullptr, 200, "x"), -1);
  EXPECT_EQ(aicmd_register_library(nullptr), -1);
  EXPECT_TRUE(log.contains("aicmd_reply: not a command connection"));
  EXPECT_STREQ(aicmd_socket_dir(), "/run/zorivazed");
}

}  // namespace
