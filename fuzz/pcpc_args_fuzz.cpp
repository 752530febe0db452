// Fuzz target of pcpc's command line parser.
//
// Input: the words of the command line after "pcpc", separated by NUL
// bytes. Checks beyond "no crash": the result is 0 or 2; a refusal comes
// with a one-line message that holds no control character; a mapping
// command that is accepted has what it needs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include "support/words.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
  zvfuzz::fail("pcpc_args_fuzz", what, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words = zvfuzz::command_words("pcpc", data, size);
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pcpc::Args args;
  std::string error;
  int rc = pcpc::parse_args(static_cast<int>(words.size()), argv.data(), &args, &error);
  if (rc == 2) {
    if (error.empty()) fail("refused without a message", words.size() > 1 ? words[1] : "");
    for (unsigned char c : error)
      if (c < 0x20 || c == 0x7f) fail("control character in the message", error);
    return 0;
  }
  if (rc != 0) fail("result neither 0 nor 2", std::to_string(rc));
  if (args.command == pcpc::Command::kNone) fail("accepted without a command", words[1]);
  if (args.command == pcpc::Command::kMap && args.mappings.empty() && !args.prefix) fail("map without a mapping", "");
  if (args.command == pcpc::Command::kPeer && (args.mappings.size() != 1 || !args.remote))
    fail("peer without its endpoints", "");
  if ((args.command == pcpc::Command::kServerSet || args.command == pcpc::Command::kServerNetlink) &&
      (args.servers.empty() || args.servers.size() > 2))
    fail("server list of the wrong size", std::to_string(args.servers.size()));
  if (args.desc && args.desc->size() > 65535) fail("description longer than an item holds", "");
  return 0;
}
