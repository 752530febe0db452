// Text commands that change a running natsim: one command per line, from
// the control socket or standard input (and from tests).
#pragma once

#include <string>
#include <string_view>

#include "table.h"

namespace natsim {

struct ControlReply {
  bool ok = true;
  // Zero or more lines, then a last line "ok ..." or "error: ...", no
  // trailing newline.
  std::string text;
  Output output;  // what the command sends (restart, announce)
  bool quit = false;
};

// `rules` gives the current ruleset for the "rules" command (empty
// without nftables).
ControlReply run_control(Table &table, std::string_view line, Time now, const std::string &rules = {});

std::string_view control_help();

}  // namespace natsim
