// Text commands that change a running engine: one command per line, from
// the control socket or standard input of pcpsim (and from tests).
#pragma once

#include <string>
#include <string_view>

#include "engine.h"

namespace pcpsim {

struct ControlReply {
  bool ok = true;
  // Zero or more lines of information, then the last line "ok ..." or
  // "error: ...". No trailing newline.
  std::string text;
  Output output;  // what the command sends (restart, announce)
  bool quit = false;
};

ControlReply run_control(Engine &engine, std::string_view line, Time now);

// The command list, for --help and the "help" command.
std::string_view control_help();

}  // namespace pcpsim
