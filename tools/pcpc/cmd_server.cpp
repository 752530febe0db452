// pcpc server: show or write the server list file.
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

#include <cstdio>

#include "commands.h"

namespace pcpc {

int run_server(const Args &a) {
  if (a.command == Command::kServerShow) {
    FILE *f = std::fopen("/var/tmp/pcpserver", "r");
    if (!f) {
      std::fprintf(stderr, "pcpc: no server list (/var/tmp/pcpserver); write one with 'pcpc server set ADDR'\n");
      return 1;
    }
    char line[512];
    while (std::fgets(line, sizeof line, f)) std::fputs(line, stdout);
    std::fclose(f);
    return 0;
  }
  zvrt_log_to_stderr(1);
  if (libpcp_config_begin() != 0) return 1;
  for (const auto &s : a.servers) {
    int rc = a.command == Command::kServerNetlink ? libpcp_config_add_netlink(&s) : libpcp_config_add_pcpserver(&s);
    if (rc != 0) return 1;
  }
  return libpcp_config_commit() == 0 ? 0 : 1;
}

}  // namespace pcpc
