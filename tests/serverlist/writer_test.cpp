// The writer of the server list: the lines it writes, its results and
// messages, and what it leaves on disk when a step fails. It writes
// through "/var/tmp/pcpserver.new", which anyone may have planted.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "ctx/ctx.h"
#include "serverlist/serverlist_support.h"

namespace {

using namespace zvsl;

const char *const kList = "/var/tmp/pcpserver";
const char *const kTemp = "/var/tmp/pcpserver.new";

// The names in /var/tmp, sorted.
Lines var_tmp_names() {
  Lines names;
  if (DIR *d = opendir("/var/tmp")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Writer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(var_tmp.ok());
    // No bus: the file is put in place all the same.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/var/tmp/no-such-bus", 1);
    umask(022);
  }
  void TearDown() override { libpcp_exit_zelipc(); }

  // begin, the lines ("netlink ADDR" or "ADDR"), commit.
  static int write_list(const std::vector<std::string> &lines) {
    if (libpcp_config_begin() != 0) return -2;
    if (add(lines) != 0) return -3;
    return libpcp_config_commit();
  }
  static int add(const std::vector<std::string> &lines) {
    for (const auto &l : lines) {
      bool netlink = l.rfind("netlink ", 0) == 0;
      inaddr a = addr(netlink ? l.substr(8) : l);
      int r = netlink ? libpcp_config_add_netlink(&a) : libpcp_config_add_pcpserver(&a);
      if (r != 0) return r;
    }
    return 0;
  }

  FreshVarTmp var_tmp;
  zvtest::LogCapture log;
};

TEST_F(Writer, WritesTheLinesAndPutsTheFileInPlaceWithoutBus) {
  EXPECT_EQ(write_list({"netlink 10.1.2.3", "127.0.77.30", "2001:db8::30", "netlink fe80::1"}), 0);
  EXPECT_EQ(read_file(kList), "netlink 10.1.2.3\n127.0.77.30\n2001:db8::30\nnetlink fe80::1\n");
  EXPECT_FALSE(exists(kTemp));
  struct stat s;
  ASSERT_EQ(lstat(kList, &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
  EXPECT_EQ(s.st_mode & 07777, 0644u);
  // The announcement fails after the channel's own message.
  auto lines = log.lines();
  auto failed = std::find(lines.begin(), lines.end(), "libpcp_notify_pcpserver_changed failed");
  ASSERT_NE(failed, lines.end()) << testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), failed, [](const std::string &l) { return l.find("zelipc_create(") == 0; }));
}

TEST_F(Writer, CommitWithoutBeginFails) {
  EXPECT_EQ(write_list({"127.0.77.31"}), 0);
  log.clear();
  EXPECT_EQ(libpcp_config_commit(), -1);
  EXPECT_TRUE(log.has("libpcp_config_commit: libpcp_config_begin() not called ?"));
  EXPECT_EQ(read_file(kList), "127.0.77.31\n");
}

TEST_F(Writer, AddWithoutBeginFails) {
  inaddr a = addr("127.0.77.32");
  EXPECT_EQ(libpcp_config_add_pcpserver(&a), -1);
  EXPECT_EQ(libpcp_config_add_netlink(&a), -1);
  EXPECT_EQ(log.lines(), (Lines(2, "libpcp_config: libpcp_config_begin() not called ?")));
  EXPECT_FALSE(exists(kTemp));
}

// A line without an address would make the file malformed for every
// reader: it is refused and the write goes on.
TEST_F(Writer, AnAddressOfNoFamilyIsRefused) {
  ASSERT_EQ(libpcp_config_begin(), 0);
  inaddr none{};
  EXPECT_EQ(libpcp_config_add_pcpserver(&none), -1);
  EXPECT_EQ(libpcp_config_add_netlink(nullptr), -1);
  EXPECT_EQ(add({"127.0.77.33"}), 0);
  EXPECT_EQ(libpcp_config_commit(), 0);
  EXPECT_EQ(read_file(kList), "127.0.77.33\n");
}

TEST_F(Writer, BeginAgainDropsTheUnfinishedWrite) {
  ASSERT_EQ(libpcp_config_begin(), 0);
  ASSERT_EQ(add({"127.0.77.34"}), 0);
  EXPECT_EQ(write_list({"127.0.77.35"}), 0);
  EXPECT_EQ(read_file(kList), "127.0.77.35\n");
}

// The file system is full: the temporary file goes, the old list stays.
TEST_F(Writer, AWriteErrorDeletesTheTemporaryFile) {
  ASSERT_EQ(mount("zvtest-full", "/var/tmp", "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
  write_serverlist("127.0.77.36\n");
  ASSERT_EQ(libpcp_config_begin(), 0);
  std::vector<std::string> many(1000, "127.0.77.37");
  EXPECT_EQ(add(many), 0);
  EXPECT_EQ(libpcp_config_commit(), -1);
  EXPECT_TRUE(log.has("libpcp_config: /var/tmp/pcpserver.new: write failed: No space left on device"))
      << testing::PrintToString(log.lines());
  EXPECT_FALSE(exists(kTemp));
  EXPECT_EQ(read_file(kList), "127.0.77.36\n");
  EXPECT_EQ(umount("/var/tmp"), 0);
}

// A directory at the list's path: the rename fails and says what is in
// the way; the temporary file stays.
TEST_F(Writer, ARenameFailureKeepsTheTemporaryFile) {
  ASSERT_EQ(mkdir(kList, 0755), 0);
  ASSERT_EQ(mkdir("/var/tmp/pcpserver/inside", 0755), 0);
  EXPECT_EQ(write_list({"127.0.77.38"}), -1);
  EXPECT_TRUE(
      log.has("libpcp_config: /var/tmp/pcpserver: not a regular file (owner " + std::to_string(geteuid()) + ")"))
      << testing::PrintToString(log.lines());
  EXPECT_EQ(read_file(kTemp), "127.0.77.38\n");
  EXPECT_TRUE(exists("/var/tmp/pcpserver/inside"));
  EXPECT_FALSE(log.contains("libpcp_notify_pcpserver_changed"));
}

// A name planted at the temporary path that the writer cannot remove (a
// directory; in the sticky /var/tmp also another user's file) does not
// block the list: the writer writes a temporary file of its own in the
// same folder, puts it in place and leaves nothing else behind.
TEST_F(Writer, ATemporaryNameThatCannotBeReplacedIsWrittenAround) {
  ASSERT_EQ(mkdir(kTemp, 0755), 0);
  ASSERT_EQ(mkdir("/var/tmp/pcpserver.new/inside", 0755), 0);
  ASSERT_EQ(libpcp_config_begin(), 0);
  EXPECT_TRUE(log.contains("libpcp_config: /var/tmp/pcpserver.new: Is a directory, writing /var/tmp/pcpserver."))
      << testing::PrintToString(log.lines());
  ASSERT_EQ(add({"127.0.77.39"}), 0);
  EXPECT_EQ(libpcp_config_commit(), 0);
  EXPECT_EQ(read_file(kList), "127.0.77.39\n");
  struct stat s;
  ASSERT_EQ(lstat(kList, &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
  EXPECT_EQ(s.st_mode & 07777, 0644u);
  EXPECT_TRUE(exists("/var/tmp/pcpserver.new/inside"));
  // An unfinished write of its own name leaves nothing behind either.
  ASSERT_EQ(libpcp_config_begin(), 0);
  ASSERT_EQ(libpcp_config_begin(), 0);
  ASSERT_EQ(add({"127.0.77.41"}), 0);
  EXPECT_EQ(libpcp_config_commit(), 0);
  EXPECT_EQ(read_file(kList), "127.0.77.41\n");
  EXPECT_EQ(var_tmp_names(), (Lines{"pcpserver", "pcpserver.new"}));
}

// Someone planted a name at the temporary path. Writing through it would
// overwrite (or create) whatever it leads to; the writer makes a file of
// its own instead.
struct planted_case {
  const char *name;
  int (*plant)(const char *target, const char *path);
  bool target_exists;
};
void PrintTo(const planted_case &c, std::ostream *os) {
  *os << c.name;
}

class Planted : public Writer, public testing::WithParamInterface<planted_case> {};

TEST_P(Planted, IsNotWrittenThrough) {
  const auto &c = GetParam();
  const std::string target = "/var/tmp/precious";
  if (c.target_exists) std::ofstream(target) << "precious\n";
  ASSERT_EQ(c.plant(target.c_str(), kTemp), 0) << std::strerror(errno);
  ASSERT_EQ(libpcp_config_begin(), 0);
  struct stat s;
  ASSERT_EQ(lstat(kTemp, &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
  EXPECT_EQ(s.st_nlink, 1u);
  ASSERT_EQ(add({"127.0.77.40"}), 0);
  ASSERT_EQ(libpcp_config_commit(), 0);
  EXPECT_EQ(read_file(kList), "127.0.77.40\n");
  if (c.target_exists)
    EXPECT_EQ(read_file(target), "precious\n");
  else
    EXPECT_FALSE(exists(target));
  ASSERT_EQ(lstat(kList, &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Names, Planted,
    testing::Values(planted_case{"symlink_to_a_file",
                                 [](const char *target, const char *path) { return symlink(target, path); }, true},
                    planted_case{"dangling_symlink",
                                 [](const char *target, const char *path) { return symlink(target, path); }, false},
                    planted_case{"hard_link_to_a_file",
                                 [](const char *target, const char *path) { return link(target, path); }, true}),
    [](const auto &tp) { return std::string(tp.param.name); });

// What the writer writes, the reader reads back as the same server.
struct round_trip_case {
  const char *name;
  std::vector<std::string> lines;  // as given to the writer
  const char *v4;                  // describe() of the contexts read back
  const char *v6;
};
void PrintTo(const round_trip_case &c, std::ostream *os) {
  *os << c.name;
}

class RoundTrip : public ListTest, public testing::WithParamInterface<round_trip_case> {};

TEST_P(RoundTrip, TheReaderReadsWhatTheWriterWrote) {
  const auto &c = GetParam();
  zvtest::NlStandin kernel;
  ASSERT_TRUE(kernel.ok());
  kernel.use();
  ASSERT_EQ(libpcp_config_begin(), 0);
  for (const auto &l : c.lines) {
    bool netlink = l.rfind("netlink ", 0) == 0;
    inaddr a = addr(netlink ? l.substr(8) : l);
    ASSERT_EQ(netlink ? libpcp_config_add_netlink(&a) : libpcp_config_add_pcpserver(&a), 0);
  }
  ASSERT_EQ(libpcp_config_commit(), 0);
  EXPECT_EQ(libpcp_init(0), 0);
  EXPECT_EQ(describe(st->ctx_v4), c.v4);
  EXPECT_EQ(describe(st->ctx_v6), c.v6);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RoundTrip,
    testing::Values(round_trip_case{"socket_servers", {"127.0.77.41", "::1"}, "127.0.77.41", "::1"},
                    round_trip_case{"netlink_lines",
                                    {"netlink 2001:0db8:0000:0000:0000:0000:0077:0001", "netlink 10.77.0.42"},
                                    "netlink 10.77.0.42",
                                    "netlink 2001:db8::77:1"}),
    [](const auto &tp) { return std::string(tp.param.name); });

}  // namespace
