// pcpc info and pcpc dump against real processes: a pcpc map on a server
// of its own (-s), and zvhost, a small C program whose threads keep
// mappings of the server list's server; over the real command sockets (in
// a folder of the test's own) and a private dbus-daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zvrt/zvrt.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "platform_svc/privbus.h"
#include "support/peer_process.h"

namespace pcpctest {
namespace {

constexpr const char *kCmdDir = "/var/tmp/cmd";
constexpr int kDumpWait = 5;             // -w of the dumps that wait for real answers
constexpr const char *kInfoWait = "10";  // -w of the infos that wait for real answers

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The number after `word ` in the first line starting with it.
long number_after(Child &c, const std::string &word) {
  auto line = c.wait_line([&](const std::string &l) { return l.rfind(word + " ", 0) == 0; }, kWaitMs, true);
  return line ? std::strtol(line->c_str() + word.size() + 1, nullptr, 10) : -1;
}

// The threads of a zvhost, in the order of its ports.
std::vector<long> host_threads(Child &host, const std::vector<int> &ports) {
  std::vector<long> tids;
  for (int port : ports) {
    auto line = host.wait_line(
        [&](const std::string &l) {
          return l.rfind("thread ", 0) == 0 && contains(l, " port " + std::to_string(port));
        },
        kWaitMs, true);
    tids.push_back(line ? std::strtol(line->c_str() + 7, nullptr, 10) : -1);
  }
  return tids;
}

class PcpcInspect : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << "no dbus-daemon";
    mkdir(kCmdDir, 0755);
    setenv("ZVRT_CMD_DIR", kCmdDir, 1);
  }
  void TearDown() override { unsetenv("ZVRT_CMD_DIR"); }

  // The server list names `addr`; pcpsim answers there.
  void server_list(const std::string &addr) {
    Child set(pcpc_path(), {"server", "set", addr});
    ASSERT_EQ(set.wait_exit(), 0) << set.errors();
  }

  zvtest::PrivateBus bus_;
};

TEST_F(PcpcInspect, InfoPrintsEveryProcessUnderItsHeader) {
  Pcpsim list_sim("127.71.0.60", {"--lifetime", "600"});
  Pcpsim own_sim("127.71.0.61", {"--lifetime", "600"});
  server_list("127.71.0.60");
  Child host(ZVHOST_BINARY, {"8160"});
  ASSERT_TRUE(host.wait_line("active 8160")) << host.output() << host.errors();
  long host_pid = number_after(host, "pid");
  Child map(pcpc_path(), {"map", "-s", "127.71.0.61", "-d", "web", "tcp:8161"});
  ASSERT_TRUE(map.wait_line(": active")) << map.output();

  Child info(pcpc_path(), {"info", "-w", kInfoWait});
  ASSERT_EQ(info.wait_exit(20000), 0) << info.errors();
  std::string out = info.output();
  // pcpc's own context (-s) is there, although the library's reports
  // cover only the server list's; programs in name order.
  size_t pcpc_at = out.find("=== pcpc[");
  size_t item_8161 = out.find("MAP  tcp [127.0.0.1]:8161 [203.0.113.1]:8161");
  size_t host_at = out.find("=== zvhost[" + std::to_string(host_pid) + "] ===\n");
  size_t item_8160 = out.find("MAP  tcp [127.0.0.1]:8160 [203.0.113.1]:8160");
  ASSERT_NE(pcpc_at, std::string::npos) << out;
  ASSERT_NE(host_at, std::string::npos) << out;
  EXPECT_LT(pcpc_at, item_8161) << out;
  EXPECT_LT(item_8161, host_at) << out;
  EXPECT_LT(host_at, item_8160) << out;
  EXPECT_NE(item_8160, std::string::npos) << out;
  EXPECT_TRUE(contains(out, "    desc \"web\"")) << out;
  EXPECT_TRUE(contains(out, "    desc \"host web\"")) << out;
  EXPECT_FALSE(contains(out, "pcpinfo follows.")) << out;  // the status line is not the report
  EXPECT_EQ(info.errors(), "");

  // By program and by pid.
  Child by_name(pcpc_path(), {"info", "-w", kInfoWait, "pcpc"});
  ASSERT_EQ(by_name.wait_exit(20000), 0);
  EXPECT_TRUE(contains(by_name.output(), ":8161")) << by_name.output();
  EXPECT_FALSE(contains(by_name.output(), "zvhost")) << by_name.output();
  Child by_pid(pcpc_path(), {"info", "-w", kInfoWait, std::to_string(host_pid)});
  ASSERT_EQ(by_pid.wait_exit(20000), 0);
  EXPECT_TRUE(contains(by_pid.output(), ":8160")) << by_pid.output();
  EXPECT_FALSE(contains(by_pid.output(), "pcpc[")) << by_pid.output();

  // JSON: one object per process with the reply's lines.
  Child json(pcpc_path(), {"info", "--json", "-w", kInfoWait});
  ASSERT_EQ(json.wait_exit(20000), 0);
  auto objects = lines_of(json.output());
  ASSERT_EQ(objects.size(), 2u) << json.output();
  auto first = Json::parse(objects[0]);
  auto second = Json::parse(objects[1]);
  ASSERT_TRUE(first && second) << json.output();
  EXPECT_EQ(first->text("program"), "pcpc");
  EXPECT_EQ(second->text("program"), "zvhost");
  EXPECT_EQ(second->number("pid"), host_pid);
  EXPECT_EQ(second->number("code"), 225);
  EXPECT_EQ(second->text("status"), "pcpinfo follows.");
  const Json *lines = second->get("lines");
  ASSERT_TRUE(lines && lines->type == Json::kArray);
  bool item_line = false;
  for (const auto &l : lines->items) item_line |= l.str.rfind("MAP  tcp [127.0.0.1]:8160", 0) == 0;
  EXPECT_TRUE(item_line) << objects[1];
}

// A socket file whose process is gone and a process that never answers
// are skipped with one line each; the others are still shown.
TEST_F(PcpcInspect, InfoSkipsStaleAndSilentSockets) {
  Pcpsim sim("127.71.0.62", {"--lifetime", "600"});
  server_list("127.71.0.62");
  Child host(ZVHOST_BINARY, {"8162"});
  ASSERT_TRUE(host.wait_line("active 8162")) << host.errors();

  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  auto bind_at = [](const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof un), 0) << path;
    return fd;
  };
  std::string stale = std::string(kCmdDir) + "/ghost-" + std::to_string(gone) + ".ctl";
  close(bind_at(stale));  // the file stays, nobody listens
  int mute = bind_at(std::string(kCmdDir) + "/mute-" + std::to_string(getpid()) + ".ctl");
  ASSERT_EQ(listen(mute, 4), 0);  // connections wait in the queue, never answered

  auto start = std::chrono::steady_clock::now();
  Child info(pcpc_path(), {"info", "-w", "4"});
  ASSERT_EQ(info.wait_exit(20000), 0) << info.errors();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 3.9);  // the silent one is waited for to the end
  auto errors = lines_of(info.errors());
  ASSERT_EQ(errors.size(), 2u) << info.errors();
  EXPECT_EQ(errors[0], "pcpc: ghost[" + std::to_string(gone) + "]: stale command socket " + stale + " (process " +
                           std::to_string(gone) + " is gone), skipped");
  EXPECT_EQ(errors[1], "pcpc: mute[" + std::to_string(getpid()) + "]: no answer within 4 s, skipped");
  EXPECT_TRUE(contains(info.output(), "=== zvhost[")) << info.output();
  EXPECT_TRUE(contains(info.output(), ":8162")) << info.output();
  EXPECT_FALSE(contains(info.output(), "ghost")) << info.output();
  EXPECT_FALSE(contains(info.output(), "mute")) << info.output();

  // Nothing answered: exit 1. -w sets the wait.
  Child only_mute(pcpc_path(), {"info", "-w", "1", "mute"});
  EXPECT_EQ(only_mute.wait_exit(20000), 1);
  EXPECT_EQ(only_mute.errors(), "pcpc: mute[" + std::to_string(getpid()) + "]: no answer within 1 s, skipped\n");
  close(mute);
}

TEST_F(PcpcInspect, InfoWithoutProcessesSaysWhereItLooked) {
  Child none(pcpc_path(), {"info"});
  EXPECT_EQ(none.wait_exit(), 1);
  EXPECT_EQ(none.errors(), "pcpc: no process serves commands in /var/tmp/cmd\n");
  Child named(pcpc_path(), {"info", "upnpd"});
  EXPECT_EQ(named.wait_exit(), 1);
  EXPECT_EQ(named.errors(), "pcpc: no process upnpd serves commands in /var/tmp/cmd\n");
}

TEST_F(PcpcInspect, DumpPrintsTheFileOfEveryAnsweringThread) {
  Pcpsim list_sim("127.71.0.63", {"--lifetime", "600"});
  Pcpsim own_sim("127.71.0.64", {"--lifetime", "600"});
  server_list("127.71.0.63");
  Child host(ZVHOST_BINARY, {"8163", "8164"});
  ASSERT_TRUE(host.wait_line("active 816", kWaitMs)) << host.errors();
  ASSERT_TRUE(host.wait_line("active 816", kWaitMs)) << host.errors();
  auto tids = host_threads(host, {8163, 8164});
  Child map(pcpc_path(), {"map", "-s", "127.71.0.64", "tcp:8165"});
  ASSERT_TRUE(map.wait_line(": active")) << map.output();
  Child mon(pcpc_path(), {"monitor", "--json"});  // pcpc's thread id, from its status record
  auto rec = mon.wait_json([](const Json &j) { return j.text("internal") == "127.0.0.1:8165"; });
  ASSERT_TRUE(rec) << mon.output() << mon.errors();
  long map_tid = static_cast<long>(rec->number("thread"));

  Child dump(pcpc_path(), {"dump", "-w", std::to_string(kDumpWait)});
  ASSERT_EQ(dump.wait_exit(30000), 0) << dump.errors();
  EXPECT_EQ(lines_of(dump.output()),
            (std::vector<std::string>{"/var/tmp/pcpc-" + std::to_string(map_tid) + ".libpcp.txt",
                                      "/var/tmp/zvhost-" + std::to_string(std::min(tids[0], tids[1])) + ".libpcp.txt",
                                      "/var/tmp/zvhost-" + std::to_string(std::max(tids[0], tids[1])) + ".libpcp.txt"}))
      << dump.output() << dump.errors();
  EXPECT_EQ(dump.errors(), "");

  Child contents(pcpc_path(), {"dump", "-c", "-w", std::to_string(kDumpWait)});
  ASSERT_EQ(contents.wait_exit(30000), 0) << contents.errors();
  std::string out = contents.output();
  std::string pcpc_file =
      "==> /var/tmp/pcpc-" + std::to_string(map_tid) + ".libpcp.txt <==\npcpc[" + std::to_string(map_tid) + "] dump (";
  size_t pcpc_at = out.find(pcpc_file);
  ASSERT_NE(pcpc_at, std::string::npos) << out;
  // pcpc's own context is added to the library's file.
  size_t own_item = out.find("MAP  tcp [127.0.0.1]:8165 [203.0.113.1]:8165", pcpc_at);
  size_t host_at = out.find("==> /var/tmp/zvhost-");
  EXPECT_LT(own_item, host_at) << out;
  for (int port : {8163, 8164}) EXPECT_TRUE(contains(out, "MAP  tcp [127.0.0.1]:" + std::to_string(port))) << out;
  EXPECT_TRUE(contains(out, "    desc \"host web\"")) << out;
  mon.signal(SIGTERM);
}

// The folder is everyone's: a file shows only when the thread its name
// gives exists and its user owns the plain file. This process answers the
// event with files no thread of it would write.
TEST_F(PcpcInspect, DumpShowsOnlyFilesOfTheThreadTheyName) {
  Pcpsim sim("127.71.0.65", {"--lifetime", "600"});
  server_list("127.71.0.65");
  Child host(ZVHOST_BINARY, {"8166"});
  ASSERT_TRUE(host.wait_line("active 8166")) << host.errors();
  long host_tid = host_threads(host, {8166})[0];

  zelipc *ipc = zelipc_create("info-dump-test");
  ASSERT_NE(ipc, nullptr);
  static const std::string me = std::to_string(gettid());
  auto plant = [](zelipc *, const char *, const void *, size_t, void *) {
    std::ofstream("/var/tmp/nothread-999999999.libpcp.txt") << "forged\n";
    std::ofstream("/var/tmp/other-" + me + ".libpcp.txt") << "forged\n";
    chown(("/var/tmp/other-" + me + ".libpcp.txt").c_str(), 65534, 65534);
    std::ofstream("/var/tmp/other-" + me + ".libpcp.txt", std::ios::app) << "again\n";  // closed after the chown
    std::ofstream("/var/tmp/target") << "secret\n";
    symlink("/var/tmp/target", "/var/tmp/link.tmp");
    rename("/var/tmp/link.tmp", ("/var/tmp/link-" + me + ".libpcp.txt").c_str());
    link("/var/tmp/target", ("/var/tmp/hard-" + me + ".libpcp.txt").c_str());
    std::ofstream("/var/tmp/hard-" + me + ".libpcp.txt", std::ios::app) << "more\n";
  };
  ASSERT_EQ(zelipc_event_register_notifier(ipc, "libpcp_dump", plant, nullptr), 0);

  Child dump(pcpc_path(), {"dump", "-c", "-w", std::to_string(kDumpWait)});
  zvtest::run_until([&] { return !dump.running(); }, 30000);
  ASSERT_EQ(dump.wait_exit(), 0) << dump.errors();
  std::string out = dump.output();
  EXPECT_TRUE(contains(out, "==> /var/tmp/zvhost-" + std::to_string(host_tid) + ".libpcp.txt <==")) << out;
  EXPECT_FALSE(contains(out, "forged")) << out;
  EXPECT_FALSE(contains(out, "secret")) << out;
  auto errors = lines_of(dump.errors());
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "pcpc: /var/tmp/hard-" + me + ".libpcp.txt: not a plain file, not shown",
                        "pcpc: /var/tmp/link-" + me + ".libpcp.txt: Too many levels of symbolic links, not shown",
                        "pcpc: /var/tmp/nothread-999999999.libpcp.txt: written by no running thread of that number, "
                        "not shown",
                        "pcpc: /var/tmp/other-" + me +
                            ".libpcp.txt: not owned by the user of the thread it names, "
                            "not shown",
                    }))
      << dump.errors();
  zelipc_destroy(ipc);
}

// The shipped policy: only root sends the event. pcpc hears its own
// event, so it knows when the bus dropped it.
TEST(PcpcDumpPolicy, OnlyRootMayAskAndOthersAreToldSo) {
  if (getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  zvtest::PrivateBus bus(POLICY_BUS_CONFIG);
  ASSERT_TRUE(bus.ok());
  chmod("/var/tmp", 01777);
  Child nobody("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", pcpc_path(), "dump"});
  EXPECT_EQ(nobody.wait_exit(20000), 1);
  EXPECT_EQ(nobody.errors(),
            "pcpc: the bus refused the event \"libpcp_dump\": its policy lets only root send it (you are uid 65534)\n");
  EXPECT_EQ(nobody.output(), "");

  Child root(pcpc_path(), {"dump", "-w", "5"});  // passed on; nobody uses the library here
  EXPECT_EQ(root.wait_exit(20000), 1);
  EXPECT_EQ(root.errors(), "pcpc: no thread wrote a dump file within 5 s (is any process using the library?)\n");
}

TEST(PcpcDumpNoBus, ClearErrorWithoutABus) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zv-pcpc-dump-bus", 1);
  Child dump(pcpc_path(), {"dump"});
  EXPECT_EQ(dump.wait_exit(), 1);
  EXPECT_EQ(dump.errors(),
            "pcpc: cannot send \"libpcp_dump\": no IPC bus at unix:path=/nonexistent/zv-pcpc-dump-bus (set "
            "DBUS_SYSTEM_BUS_ADDRESS or start the system bus)\n");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace pcpctest
