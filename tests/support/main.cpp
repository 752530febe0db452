// Test main shared by every test executable: each test process gets a
// private /var/tmp (a tmpfs in its own mount namespace), so tests run in
// parallel and never touch the machine's real one.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/zvtest.h"

namespace {

bool g_private_tmp = false;

bool write_file(const char *path, const std::string &text) {
  std::ofstream f(path);
  if (!f) return false;
  f << text;
  return static_cast<bool>(f);
}

bool enter_private_var_tmp() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    // Not root: a user namespace gives us the right to mount.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("zvtest", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") != 0) return false;
  return true;
}

}  // namespace

namespace zvtest {
bool private_var_tmp() {
  return g_private_tmp;
}
}  // namespace zvtest

int main(int argc, char **argv) {
  // Line by line even into ctest's pipe: a case that hangs and is killed
  // still shows how far it got.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::InitGoogleTest(&argc, argv);
  // Listing tests (gtest_discover_tests) needs no namespace.
  if (!testing::GTEST_FLAG(list_tests)) {
    g_private_tmp = enter_private_var_tmp();
    if (!g_private_tmp) {
      std::fprintf(stderr, "zvtest: cannot make a private /var/tmp: %s\n", std::strerror(errno));
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
