// pcpc server: show or write the server list file.
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace pcpc {

namespace {

constexpr const char *kList = "/var/tmp/pcpserver";

// Prints the list as the library reads it: the file itself (no symbolic
// link followed), a regular file that only root or this user can change.
// Anything else in the shared folder may be someone else's plant.
int show_list() {
  int fd = open(kList, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      std::fprintf(stderr, "pcpc: no server list (%s); write one with 'pcpc server set ADDR'\n", kList);
    } else if (errno == ELOOP) {
      std::fprintf(stderr, "pcpc: %s: a symbolic link, not followed\n", kList);
    } else {
      std::fprintf(stderr, "pcpc: %s: %s\n", kList, std::strerror(errno));
    }
    return 1;
  }
  struct stat st {};
  const char *refused = nullptr;
  if (fstat(fd, &st) != 0)
    refused = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    refused = "not a regular file";
  else if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refused = "not trusted";
  if (refused != nullptr) {
    std::fprintf(stderr, "pcpc: %s: %s (owner %u, mode %03o)\n", kList, refused, static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777));
    close(fd);
    return 1;
  }
  FILE *f = fdopen(fd, "r");
  if (!f) {
    close(fd);
    return 1;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f)) std::fputs(line, stdout);
  std::fclose(f);
  return 0;
}

}  // namespace

int run_server(const Args &a) {
  if (a.command == Command::kServerShow) return show_list();
  zvrt_log_to_stderr(1);
  if (libpcp_config_begin() != 0) return 1;
  for (const auto &s : a.servers) {
    int rc = a.command == Command::kServerNetlink ? libpcp_config_add_netlink(&s) : libpcp_config_add_pcpserver(&s);
    if (rc != 0) return 1;
  }
  return libpcp_config_commit() == 0 ? 0 : 1;
}

}  // namespace pcpc
