// natsim's log lines: one line per event, as text for people or as a JSON
// object for scripts.
#pragma once

#include <string>

#include "table.h"

namespace natsim {

// `origin` is the time the line times count from ("t").
std::string format_text(const Event &e, Time origin);
std::string format_json(const Event &e, Time origin);

// "MAP tcp 192.168.1.2:8080 -> 203.0.113.1:8080 lifetime 120 ..." for a mapping.
std::string describe(const Mapping &m);

}  // namespace natsim
