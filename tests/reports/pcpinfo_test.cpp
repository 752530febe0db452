// The command "show pcpinfo", asked by another process, and the dump file
// of a thread.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "items/groups.h"
#include "platform_svc/ask_peer.h"
#include "reports/diag.h"
#include "reports/reports_support.h"

namespace {

using namespace zvreports;

std::string ask_from_peer(const std::string &command) {
  return zvtest::ask_from_peer(SVC_PEER, std::to_string(getpid()), command);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string dump_path() {
  return "/var/tmp/" + std::string(zelcsock_pgmname()) + "-" + std::to_string(static_cast<unsigned long>(gettid())) +
         ".libpcp.txt";
}

// Three group names of 29 characters that fall into the same bucket, so
// that they are listed in their order of creation.
std::vector<std::string> three_names_of_one_bucket() {
  std::vector<std::string> names;
  for (int i = 0; names.size() < 3 && i < 26 * 26; ++i) {
    std::string name = std::string(27, 'n') + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26);
    if ((pcpc_group_hash(name.c_str()) & 31) == 5) names.push_back(name);
  }
  EXPECT_EQ(names.size(), 3u);
  return names;
}

// The command table registered as libpcp_init does, on a socket folder of
// the test's own.
class Pcpinfo : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zvtest::private_var_tmp());
    setenv("ZVRT_CMD_DIR", "/var/tmp/cmd", 1);
    zvrt_clock_set_manual(1);
    st = libpcp_get_state();
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->ctx_v4, nullptr);
    ASSERT_EQ(st->ctx_v6, nullptr);
    ASSERT_EQ(aicmd_register_library(&libpcp_cmdtable), 0);
  }
  void TearDown() override {
    aicmd_unregister_library(&libpcp_cmdtable);
    for (pcpc_ctx **slot : {&st->ctx_v4, &st->ctx_v6}) {
      pcpc_ctx *ctx = *slot;
      *slot = nullptr;
      if (ctx != nullptr) pcpc_destroy(ctx);
    }
    libpcp_free_groups(st);
    zvrt_clock_advance(0);
  }

  void add_contexts() {
    inaddr server4 = addr(test_loopback().c_str()), server6 = addr("::1");
    st->ctx_v4 = pcpc_create_sk(&server4, 0);
    st->ctx_v6 = pcpc_create_sk(&server6, 0);
    ASSERT_NE(st->ctx_v4, nullptr);
    ASSERT_NE(st->ctx_v6, nullptr);
  }

  pcpitem *map(const char *internal, uint16_t iport) {
    inaddr in = addr(internal);
    pcpitem *item = pcpc_map_alloc(nullptr, 17, &in, iport, nullptr, 0, 3600, 0, status_cb, changed_cb, deleted_cb);
    EXPECT_NE(item, nullptr);
    return item;
  }

  libpcp_state *st = nullptr;
};

TEST_F(Pcpinfo, NothingButTheStatusLine) {
  EXPECT_EQ(ask_from_peer("show pcpinfo"), "225 pcpinfo follows.\ncode 225\n");
}

TEST_F(Pcpinfo, GroupsWrapAtSixtyAndContextsFollow) {
  std::vector<std::string> names = three_names_of_one_bucket();
  ASSERT_EQ(names.size(), 3u);
  for (const auto &n : names) ASSERT_NE(pcpc_get_group(n.c_str()), nullptr);
  add_contexts();
  pcpitem *a = map("10.0.0.2", 5000);
  pcpitem *b = map("2001:db8::2", 443);
  ASSERT_TRUE(a && b);
  pcpc_item_set_group(a, pcpc_get_group(names[1].c_str()));
  std::string groups = "\nGroups: " + names[0] + " " + names[1] + "\n        " + names[2] + "\n\n";
  std::string reply = ask_from_peer("show pcpinfo");
  EXPECT_EQ(reply, "225 pcpinfo follows.\n" + groups + dump(st->ctx_v4) + dump(st->ctx_v6) + "code 225\n");
  EXPECT_NE(reply.find("    group \"" + names[1] + "\"\n"), std::string::npos) << reply;
}

TEST_F(Pcpinfo, OnlyTheContextsThatExist) {
  inaddr server6 = addr("::1");
  st->ctx_v6 = pcpc_create_sk(&server6, 0);
  ASSERT_NE(st->ctx_v6, nullptr);
  pcpc_get_group("voip");
  EXPECT_EQ(ask_from_peer("show pcpinfo"),
            "225 pcpinfo follows.\n\nGroups: voip\n\n" + dump(st->ctx_v6) + "code 225\n");
}

// Texts longer than the printer's own buffer reach the connection whole.
TEST_F(Pcpinfo, LongDescriptionArrivesWhole) {
  add_contexts();
  pcpitem *a = map("10.0.0.2", 5000);
  ASSERT_NE(a, nullptr);
  std::string desc(5000, 'z');
  ASSERT_EQ(pcpc_item_set_desc(a, desc.c_str(), 0), 0);
  std::string reply = ask_from_peer("show pcpinfo");
  EXPECT_NE(reply.find("    desc \"" + desc + "\"\n"), std::string::npos) << reply.size();
}

TEST_F(Pcpinfo, DumpFileOfTheThread) {
  std::vector<std::string> names = three_names_of_one_bucket();
  ASSERT_EQ(names.size(), 3u);
  for (const auto &n : names) ASSERT_NE(pcpc_get_group(n.c_str()), nullptr);
  add_contexts();
  ASSERT_NE(map("10.0.0.2", 5000), nullptr);
  ASSERT_NE(map("2001:db8::2", 443), nullptr);
  libpcp_dump_event(nullptr, "libpcp_dump", nullptr, 0, nullptr);
  std::string text = read_file(dump_path());
  std::string head =
      std::string(zelcsock_pgmname()) + "[" + std::to_string(static_cast<unsigned long>(gettid())) + "] dump (";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  size_t eol = text.find(")\n");
  ASSERT_NE(eol, std::string::npos) << text;
  std::string groups = "\nGroups: " + names[0] + " " + names[1] + "\n        " + names[2] + "\n\n";
  EXPECT_EQ(text.substr(eol + 2), std::string(42, '-') + "\n" + groups + dump(st->ctx_v4) + dump(st->ctx_v6) + "\n");
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "the file ends with an empty line";
}

TEST_F(Pcpinfo, DumpFileWithoutGroupsOrContexts) {
  ASSERT_EQ(libpcp_dump("/var/tmp/empty.txt"), 0);
  std::string text = read_file("/var/tmp/empty.txt");
  size_t eol = text.find(")\n");
  ASSERT_NE(eol, std::string::npos) << text;
  EXPECT_EQ(text.substr(eol + 2), std::string(42, '-') + "\n\n");
}

TEST_F(Pcpinfo, DumpFileIsReplaced) {
  {
    std::ofstream old("/var/tmp/again.txt");
    old << std::string(10000, 'o');
  }
  ASSERT_EQ(libpcp_dump("/var/tmp/again.txt"), 0);
  EXPECT_EQ(read_file("/var/tmp/again.txt").find('o' + std::string(20, 'o')), std::string::npos);
}

// The dump folder is writable by everyone: whatever was planted under the
// file's name beforehand (a link to another file, a hard link to one, a
// FIFO, a file of another user) is replaced by a new regular file of the
// process, mode 0644, and what it led to stays as it was. On a FIFO the
// dump would block the loop until someone reads it; the test holds the
// FIFO's reading end open so that a dump into it does not hang the test.
struct planted_case {
  const char *name;
  bool needs_root;
  void (*plant)(const std::string &path);
};
void PrintTo(const planted_case &c, std::ostream *os) {
  *os << c.name;
}

const planted_case kPlanted[] = {
    {"symlink", false, [](const std::string &p) { ASSERT_EQ(symlink("/var/tmp/victim.txt", p.c_str()), 0); }},
    {"hard_link", false, [](const std::string &p) { ASSERT_EQ(link("/var/tmp/victim.txt", p.c_str()), 0); }},
    {"fifo", false, [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
    {"file_of_another_user", true,
     [](const std::string &p) {
       std::ofstream(p) << "the attacker's\n";
       ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       ASSERT_EQ(chmod(p.c_str(), 0666), 0);
     }},
};

class PlantedDump : public Pcpinfo, public testing::WithParamInterface<planted_case> {};

TEST_P(PlantedDump, IsReplacedByAFileOfOurOwn) {
  const planted_case &c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::ofstream("/var/tmp/victim.txt") << "keep me\n";
  const std::string path = dump_path();
  c.plant(path);
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // a FIFO's reading end; a file: nothing
  zvtest::LogCapture log;
  libpcp_dump_event(nullptr, "libpcp_dump", nullptr, 0, nullptr);
  if (reader >= 0) close(reader);
  EXPECT_EQ(read_file("/var/tmp/victim.txt"), "keep me\n");
  struct stat s;
  ASSERT_EQ(lstat(path.c_str(), &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
  EXPECT_EQ(s.st_nlink, 1u);
  EXPECT_EQ(s.st_uid, geteuid());
  EXPECT_EQ(s.st_mode & 0777, 0644u);
  EXPECT_EQ(read_file(path).rfind(std::string(zelcsock_pgmname()) + "[", 0), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedDump, testing::ValuesIn(kPlanted),
                         [](const auto &tp) { return std::string(tp.param.name); });

// What cannot be removed from the dump's name is reported, and nothing is
// written through it.
TEST_F(Pcpinfo, ADumpNameThatCannotBeFreedIsReported) {
  const std::string path = "/var/tmp/busy.txt";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((path + "/inside").c_str(), 0755), 0);
  zvtest::LogCapture log;
  EXPECT_EQ(libpcp_dump(path.c_str()), -1);
  EXPECT_TRUE(log.has("fopen(" + path + ",w): failed: Is a directory")) << testing::PrintToString(log.lines());
  EXPECT_EQ(libpcp_dump("/var/tmp/no/such/dir/dump.txt"), -1);
  EXPECT_TRUE(log.has("fopen(/var/tmp/no/such/dir/dump.txt,w): failed: No such file or directory"));
}

}  // namespace
