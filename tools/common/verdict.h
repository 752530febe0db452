// What a reader of options or commands says of the word at hand: not one
// of its own (nullopt), taken (""), or refused with the reason.
#pragma once

#include <optional>
#include <string>

namespace simtool {

using Verdict = std::optional<std::string>;

}  // namespace simtool
