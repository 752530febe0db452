// pcpc's exit codes and the server list commands: bad arguments (2), no
// server (1), --once (0 active, 1 failed), the list written and used. Each
// test process has a private /var/tmp, so the server list is its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"

namespace pcpctest {
namespace {

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A one-line error on stderr that names the argument, nothing on stdout,
// exit code 2.
TEST(PcpcExit, BadArgumentsExitTwoNamingTheArgument) {
  struct Case {
    std::vector<std::string> args;
    const char *named;
  } cases[] = {
      {{"map", "tcp:70000"}, "tcp:70000"},
      {{"map", "-s", "127.71.0.30", "--lifetime", "-5", "tcp:1"}, "-5"},
      {{"map", "-P", "10.0.0.0/32"}, "10.0.0.0/32"},
      {{"map", "-f", "10.0.0.0/0", "tcp:1"}, "10.0.0.0/0"},
      {{"map", "-r", "8", "all:0"}, "--range"},
      {{"map", "-s", "127.71.0.30", "all:80"}, "all:80"},
      {{"map", "-s", "127.71.0.30", "--prefer-failure", "tcp:1"}, "--prefer-failure"},
      {{"map", "-s", "127.71.0.30", "-d", "caf\xe9", "tcp:1"}, "--desc"},
      {{"map", "-r", "8", "tcp:65530"}, "--range"},
      {{"map", "-s", "127.71.0.30", "-i", "2001:db8::1", "tcp:1"}, "--internal"},
      {{"peer", "udp:1", "198.51.100.1"}, "198.51.100.1"},
      {{"map", "--once=yes", "tcp:1"}, "--once=yes"},
      {{"monitor", "--once"}, "--once"},
      {{"server", "frob"}, "frob"},
      {{}, "command"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.named);
    Child pcpc(pcpc_path(), c.args);
    EXPECT_EQ(pcpc.wait_exit(), 2);
    std::string err = pcpc.errors();
    EXPECT_TRUE(contains(err, c.named)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(pcpc.output(), "");
  }
}

TEST(PcpcExit, HelpShowsTheInterface) {
  Child all(pcpc_path(), {"--help"});
  EXPECT_EQ(all.wait_exit(), 0);
  for (const char *part : {"pcpc map  [options] PROTO:PORT", "pcpc peer [options]", "pcpc server set ADDR",
                           "pcpc monitor [--json]", "--prefer-failure"})
    EXPECT_TRUE(contains(all.output(), part)) << part;
  Child map(pcpc_path(), {"map", "--help"});
  EXPECT_EQ(map.wait_exit(), 0);
  EXPECT_TRUE(contains(map.output(), "usage: pcpc map [options] PROTO:PORT [PROTO:PORT ...]"));
  EXPECT_TRUE(contains(map.output(), "--max-lifetime SECS"));
}

TEST(PcpcExit, NoServerAndNoServerListExitsOne) {
  // Without either pcpc uses the default router: in a network namespace of
  // its own there is none.
  Child pcpc("/usr/bin/unshare", {geteuid() == 0 ? "-n" : "-rn", pcpc_path(), "map", "tcp:8080"});
  EXPECT_EQ(pcpc.wait_exit(), 1);
  EXPECT_TRUE(contains(pcpc.errors(), "no PCP server")) << pcpc.errors();
  Child show(pcpc_path(), {"server"});
  EXPECT_EQ(show.wait_exit(), 1);
  EXPECT_TRUE(contains(show.errors(), "no server list")) << show.errors();
}

TEST(PcpcExit, OnceExitsZeroWhenActiveAndLeavesTheMapping) {
  Pcpsim sim("127.71.0.31", {"--lifetime", "30"});
  Child pcpc(pcpc_path(), {"map", "--once", "-s", "127.71.0.31", "tcp:8131", "udp:8131"});
  EXPECT_EQ(pcpc.wait_exit(), 0) << pcpc.output();
  EXPECT_TRUE(contains(pcpc.output(), "MAP tcp 127.0.0.1:8131: active")) << pcpc.output();
  EXPECT_TRUE(contains(pcpc.output(), "MAP udp 127.0.0.1:8131: active")) << pcpc.output();
  EXPECT_FALSE(contains(pcpc.output(), "deleted"));
  // Nothing was removed: no request with lifetime 0 reached the server.
  EXPECT_FALSE(sim.wait_event(
      "request", [](const Json &j) { return j.number("lifetime") == 0 && j.text("opcode") == "MAP"; }, 300, true));
}

TEST(PcpcExit, OnceExitsOneWhenRefused) {
  struct Case {
    const char *code;
    const char *line;
  } cases[] = {
      {"NOT_AUTHORIZED", "error result \"error\" code NOT_AUTHORIZED, retrying"},   // short-term
      {"UNSUPP_PROTOCOL", "error result \"error\" code UNSUPP_PROTOCOL, gave up"},  // long-term
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    std::string addr = "127.71.0." + std::to_string(32 + n++);
    Pcpsim sim(addr, {"--result", c.code});
    Child pcpc(pcpc_path(), {"map", "--once", "-s", addr, "tcp:8132"});
    EXPECT_EQ(pcpc.wait_exit(), 1) << pcpc.output();
    EXPECT_TRUE(contains(pcpc.output(), c.line)) << pcpc.output();
  }
}

// A server address where nothing listens: the network failure is a
// short-term error; --once gives up with 1. No answer carries no PCP
// result code: none is printed (null in JSON).
TEST(PcpcExit, UnreachableServerIsReportedWithoutResultCode) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"map", "--once", "-s", "127.71.0.39", "tcp:8139"};
    if (json) args.insert(args.begin() + 1, "--json");
    Child pcpc(pcpc_path(), args);
    EXPECT_EQ(pcpc.wait_exit(), 1) << pcpc.output();
    if (!json) {
      EXPECT_TRUE(contains(pcpc.output(), "error result \"no answer, timeout\", retrying")) << pcpc.output();
      continue;
    }
    bool seen = false;
    for (const auto &line : pcpc.lines()) {
      auto j = Json::parse(line);
      if (!j || j->text("event") != "error") continue;
      seen = true;
      EXPECT_TRUE(j->is_null("result_code")) << line;
    }
    EXPECT_TRUE(seen) << pcpc.output();
  }
}

// pcpc server set writes the list that a later pcpc map uses without -s.
TEST(PcpcExit, ServerListIsWrittenShownAndUsed) {
  Child set(pcpc_path(), {"server", "set", "127.71.0.35"});
  ASSERT_EQ(set.wait_exit(), 0) << set.errors();
  EXPECT_EQ(read_file("/var/tmp/pcpserver"), "127.71.0.35\n");
  Child show(pcpc_path(), {"server"});
  EXPECT_EQ(show.wait_exit(), 0);
  EXPECT_EQ(show.output(), "127.71.0.35\n");
  Child nl(pcpc_path(), {"server", "netlink", "192.168.1.1", "2001:db8::1"});
  ASSERT_EQ(nl.wait_exit(), 0) << nl.errors();
  EXPECT_EQ(read_file("/var/tmp/pcpserver"), "netlink 192.168.1.1\nnetlink 2001:db8::1\n");

  Child again(pcpc_path(), {"server", "set", "127.71.0.35"});
  ASSERT_EQ(again.wait_exit(), 0) << again.errors();
  Pcpsim sim("127.71.0.35", {"--lifetime", "30"});
  Child pcpc(pcpc_path(), {"map", "tcp:8135"});
  ASSERT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:8135: active 203.0.113.1:8135")) << pcpc.output() << pcpc.errors();
  pcpc.signal(SIGINT);
  EXPECT_TRUE(pcpc.wait_line("deleted (ok)")) << pcpc.output();
  EXPECT_EQ(pcpc.wait_exit(), 0);
}

// With too few descriptors for the event loop, every command ends with
// exit code 1 and one line saying so, never with SIGABRT. Four free
// descriptors: enough for the loader, too few for the loop.
TEST(PcpcExit, TooFewDescriptorsExitOneWithOneLine) {
  for (std::vector<std::string> words : {std::vector<std::string>{"map", "-s", "127.71.0.37", "tcp:8137"},
                                         {"monitor"},
                                         {"server", "set", "127.71.0.37"}}) {
    // The sanitizer build's leak check at exit needs descriptors of its
    // own, which it does not have here.
    std::vector<std::string> args = {"-c",
                                     "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; "
                                     "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                                     "ulimit -n 7 && exec \"$0\" \"$@\"",
                                     pcpc_path()};
    args.insert(args.end(), words.begin(), words.end());
    Child pcpc("/bin/sh", args);
    EXPECT_EQ(pcpc.wait_exit(), 1) << words[0] << ": " << pcpc.errors();
    EXPECT_EQ(pcpc.errors(), "pcpc: cannot make the event loop: Too many open files\n") << words[0];
    EXPECT_EQ(pcpc.output(), "") << words[0];
  }
}

// pcpc server shows the list only as the library would read it: never
// through a symbolic link (one to a root-owned file would print that
// file), never a FIFO (the open would wait) or a directory.
TEST(PcpcExit, ServerShowsOnlyTheListFileItself) {
  struct Case {
    const char *name;
    void (*plant)();
    const char *told;
  } cases[] = {
      {"symlink",
       [] {
         std::ofstream("/var/tmp/secret") << "secret\n";
         ASSERT_EQ(symlink("/var/tmp/secret", "/var/tmp/pcpserver"), 0);
       },
       "/var/tmp/pcpserver: a symbolic link, not followed"},
      {"fifo", [] { ASSERT_EQ(mkfifo("/var/tmp/pcpserver", 0644), 0); }, "/var/tmp/pcpserver: not a regular file"},
      {"directory", [] { ASSERT_EQ(mkdir("/var/tmp/pcpserver", 0755), 0); }, "/var/tmp/pcpserver: not a regular file"},
      {"writable by others",
       [] {
         std::ofstream("/var/tmp/pcpserver") << "127.71.0.36\n";
         ASSERT_EQ(chmod("/var/tmp/pcpserver", 0666), 0);
       },
       "/var/tmp/pcpserver: not trusted"},
  };
  for (const auto &c : cases) {
    remove("/var/tmp/pcpserver");
    c.plant();
    Child show(pcpc_path(), {"server"});
    EXPECT_EQ(show.wait_exit(), 1) << c.name;
    EXPECT_EQ(show.output(), "") << c.name;
    EXPECT_TRUE(contains(show.errors(), c.told)) << c.name << ": " << show.errors();
  }
}

}  // namespace
}  // namespace pcpctest
