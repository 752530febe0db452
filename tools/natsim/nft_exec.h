// Running `nft -j -f -` with a JSON batch on its standard input: fork and
// execve of a fixed argument list, no shell, nothing of the batch on the
// command line.
#pragma once

#include <string>

namespace natsim {

// Runs the batch; false with nft's message (or why it could not run) in
// `error`. Blocks until nft has finished. With check_only, nft only checks
// the batch against the kernel and changes nothing (`nft -c`).
bool run_nft(const std::string &json, std::string &error, bool check_only = false);

}  // namespace natsim
