// The dump file and the group list of the diagnostic outputs.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "frame/frame_support.h"
#include "items/groups.h"
#include "reports/diag.h"
#include "support/zvtest.h"

namespace {

using namespace zvframe;

int append(void *arg, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *static_cast<std::string *>(arg) += buf;
  return n;
}

class Dump : public FrameTest {};

TEST_F(Dump, NoGroupsPrintNothing) {
  std::string out;
  libpcp_print_groups(st, append, &out);
  EXPECT_EQ(out, "");
}

TEST_F(Dump, GroupNamesWrapAfterSixtyCharacters) {
  // Names of one bucket keep their order of creation.
  std::vector<std::string> names;
  for (int i = 0; names.size() < 3 && i < 26 * 26; ++i) {
    std::string name = std::string(27, 'g') + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26);
    if ((pcpc_group_hash(name.c_str()) & 31) == 3) names.push_back(name);
  }
  ASSERT_EQ(names.size(), 3u);
  for (const auto &n : names) ASSERT_NE(pcpc_get_group(n.c_str()), nullptr);
  std::string out;
  libpcp_print_groups(st, append, &out);
  EXPECT_EQ(out, "\nGroups: " + names[0] + " " + names[1] + "\n        " + names[2] + "\n\n");
  libpcp_free_groups(st);
}

TEST_F(Dump, FileOfTheThread) {
  pcpc_get_group("voip");
  libpcp_dump_event(nullptr, "libpcp_dump", nullptr, 0, nullptr);
  std::string path = "/var/tmp/" + std::string(zelcsock_pgmname()) + "-" +
                     std::to_string(static_cast<unsigned long>(gettid())) + ".libpcp.txt";
  std::string text = read_file(path);
  std::string head =
      std::string(zelcsock_pgmname()) + "[" + std::to_string(static_cast<unsigned long>(gettid())) + "] dump (";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find(")\n------------------------------------------\n\nGroups: voip\n\n"), std::string::npos) << text;
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  libpcp_free_groups(st);
}

TEST_F(Dump, FileThatCannotBeOpened) {
  zvtest::LogCapture log;
  EXPECT_EQ(libpcp_dump("/var/tmp/no/such/dir/dump.txt"), -1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "fopen(/var/tmp/no/such/dir/dump.txt,w): failed: No such file or directory");
}

}  // namespace
