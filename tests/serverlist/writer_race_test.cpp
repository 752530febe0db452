// Someone plants a link at the temporary path right after the writer
// removed what was there, before it creates its file: the writer's open
// then fails instead of writing through the link, and the writer writes a
// temporary file of its own instead. The moment is made exact by a
// link-time wrapper of unlink (this executable only).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "serverlist/serverlist_support.h"

namespace {

using namespace zvsl;

const char *const kTemp = "/var/tmp/pcpserver.new";
const char *const kTarget = "/var/tmp/precious";
bool g_plant = false;

}  // namespace

extern "C" int __real_unlink(const char *path);
extern "C" int __wrap_unlink(const char *path) {
  int r = __real_unlink(path);
  if (g_plant && std::strcmp(path, kTemp) == 0) {
    g_plant = false;
    if (symlink(kTarget, kTemp) != 0) ADD_FAILURE() << "cannot plant the link";
  }
  return r;
}

namespace {

TEST(WriterRace, ALinkPlantedAfterTheUnlinkIsNotFollowed) {
  FreshVarTmp var_tmp;
  ASSERT_TRUE(var_tmp.ok());
  std::ofstream(kTarget) << "precious\n";
  zvtest::LogCapture log;
  g_plant = true;
  ASSERT_EQ(libpcp_config_begin(), 0);
  EXPECT_TRUE(log.contains("libpcp_config: /var/tmp/pcpserver.new: File exists, writing /var/tmp/pcpserver."))
      << testing::PrintToString(log.lines());
  inaddr a = addr("127.0.77.50");
  ASSERT_EQ(libpcp_config_add_pcpserver(&a), 0);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/var/tmp/no-such-bus", 1);
  EXPECT_EQ(libpcp_config_commit(), 0);
  EXPECT_EQ(read_file("/var/tmp/pcpserver"), "127.0.77.50\n");
  EXPECT_EQ(read_file(kTarget), "precious\n");
  struct stat s;
  ASSERT_EQ(lstat(kTemp, &s), 0);  // the link stays as planted, never followed
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  libpcp_exit_zelipc();
}

}  // namespace
