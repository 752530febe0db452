// Every local user may write to /var/tmp. A server list there that
// another user owns, or that others may change, is not followed: the load
// refuses it and keeps what it has, as it does for an unreadable file.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "serverlist/serverlist.h"
#include "serverlist/serverlist_support.h"

namespace {

using namespace zvsl;

struct trust_case {
  const char *name;
  uid_t owner;  // 0 = root
  mode_t mode;
  bool followed;
};

const trust_case kCases[] = {
    {"RootOwnedReadOnlyForOthers", 0, 0644, true}, {"RootOwnedPrivate", 0, 0600, true},
    {"WritableByOthers", 0, 0666, false},          {"WritableByGroup", 0, 0664, false},
    {"OwnedByAnotherUser", 65534, 0644, false},
};

class Trust : public ListTest, public testing::WithParamInterface<trust_case> {};

TEST_P(Trust, OnlyAListNobodyElseCanChangeIsFollowed) {
  const trust_case &c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  ASSERT_EQ(init("127.0.78.220\n"), 0);
  pcpc_ctx *before = st->ctx_v4;
  zvtest::LogCapture log;
  write_serverlist("127.0.78.221\n");
  ASSERT_EQ(chown("/var/tmp/pcpserver", c.owner, 0), 0);
  ASSERT_EQ(chmod("/var/tmp/pcpserver", c.mode), 0);
  libpcp_reload_serverlist();
  if (c.followed) {
    EXPECT_EQ(describe(st->ctx_v4), "127.0.78.221");
    return;
  }
  // Refused: the context and its server stay, nothing is told.
  EXPECT_EQ(st->ctx_v4, before);
  EXPECT_EQ(describe(st->ctx_v4), "127.0.78.220");
  EXPECT_TRUE(log.has("libpcp_init: /var/tmp/pcpserver: not readable, contexts kept"));
  EXPECT_TRUE(log.contains("/var/tmp/pcpserver: not trusted"));
  EXPECT_EQ(Journal::get().take(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Files, Trust, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<trust_case> &i) { return std::string(i.param.name); });

// Something other than a file of ours at the list's path: a symbolic link
// (even to a good list of our own: the owner check must see the file at
// the path, not what a link leads to), a directory, a FIFO (the open must
// not wait for a writer). Each is refused as what it is, the contexts
// stay, and nothing calls it a malformed list.
struct planted_case {
  const char *name;
  void (*plant)();
  const char *told;  // the reader's message, after "filestrlist: /var/tmp/pcpserver: "
};

void PrintTo(const planted_case &c, std::ostream *os) {
  *os << c.name;
}

std::string owner_text() {
  return "not a regular file (owner " + std::to_string(geteuid()) + ")";
}

const planted_case kPlanted[] = {
    {"SymlinkToAGoodList",
     [] {
       std::ofstream("/var/tmp/elsewhere") << "127.0.78.222\n";
       ASSERT_EQ(symlink("/var/tmp/elsewhere", "/var/tmp/pcpserver"), 0);
     },
     "a symbolic link, not followed"},
    {"Directory", [] { ASSERT_EQ(mkdir("/var/tmp/pcpserver", 0755), 0); }, nullptr},
    {"Fifo", [] { ASSERT_EQ(mkfifo("/var/tmp/pcpserver", 0644), 0); }, nullptr},
};

class Planted : public ListTest, public testing::WithParamInterface<planted_case> {};

TEST_P(Planted, IsRefusedAsWhatItIs) {
  const planted_case &c = GetParam();
  ASSERT_EQ(init("127.0.78.220\n"), 0);
  pcpc_ctx *before = st->ctx_v4;
  zvtest::LogCapture log;
  ASSERT_EQ(unlink("/var/tmp/pcpserver"), 0);
  c.plant();
  libpcp_reload_serverlist();
  EXPECT_EQ(st->ctx_v4, before);
  EXPECT_EQ(describe(st->ctx_v4), "127.0.78.220");
  const std::string told = c.told != nullptr ? c.told : owner_text();
  EXPECT_TRUE(log.has("filestrlist: /var/tmp/pcpserver: " + told)) << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("libpcp_init: /var/tmp/pcpserver: not readable, contexts kept"));
  EXPECT_FALSE(log.contains("format error"));
  EXPECT_EQ(Journal::get().take(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Paths, Planted, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<planted_case> &i) { return std::string(i.param.name); });

}  // namespace
