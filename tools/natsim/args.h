// Command line of natsim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/table.h"

namespace natsim {

struct Args {
  uint32_t port = kDefaultPort;  // netlink port of the stand-in
  Config config;
  Knobs knobs;
  std::string nft_table;     // empty: no nftables
  std::string control_path;  // Unix stream control socket; empty: none
  bool read_stdin = false;
  std::string pid_file;
  bool json = false;
  bool help = false;
};

struct ArgsResult {
  bool ok = false;
  Args args;
  std::string error;  // one line naming the argument, when !ok
};

ArgsResult parse_args(const std::vector<std::string> &argv);

std::string usage();

}  // namespace natsim
