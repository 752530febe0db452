// The log lines of pcpsim: one line per event, as text for people or as a
// JSON object for scripts.
#pragma once

#include <string>
#include <string_view>

#include "engine.h"

namespace pcpsim {

// `origin` is the time the times of the lines count from ("t").
std::string format_text(const Event &e, Time origin);
std::string format_json(const Event &e, Time origin);

// A JSON string literal of arbitrary bytes: valid UTF-8 is kept, other
// bytes become \u00XX.
std::string json_string(std::string_view bytes);

// "MAP tcp 192.0.2.1:8080 -> 203.0.113.1:8080 lifetime 120 ..." for a held mapping.
std::string describe(const Mapping &m);

}  // namespace pcpsim
