// Command line of pcpsim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace pcpsim {

struct Args {
  std::vector<std::string> listen;  // addresses; 127.0.0.1 when none is given
  uint16_t port = kServerPort;
  Config config;
  Knobs knobs;
  std::string mcast_if;      // interface name for multicast ANNOUNCE; empty: the system's choice
  std::string control_path;  // Unix stream control socket; empty: none
  bool read_stdin = false;   // control commands on standard input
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

// The --help text.
std::string usage();

}  // namespace pcpsim
