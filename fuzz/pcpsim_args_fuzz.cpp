// Fuzz target of pcpsim's command line parser.
//
// Input: the words of the command line after "pcpsim", separated by NUL
// bytes. Checks beyond "no crash": a refusal has a message; an accepted
// command line has an address to listen on, every one of them numeric,
// lifetimes in order and option 100's length within an IPv6 address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pcpsim/args.h"
#include "support/words.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
  zvfuzz::fail("pcpsim_args_fuzz", what, detail);
}

bool numeric(const std::string &text) {
  std::string addr = text.substr(0, text.find('%'));
  unsigned char buf[16];
  return inet_pton(AF_INET, addr.c_str(), buf) == 1 || inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words = zvfuzz::command_words("pcpsim", data, size);

  pcpsim::ArgsResult r = pcpsim::parse_args(words);
  if (!r.ok) {
    if (r.error.empty()) fail("refusal without a message", "");
    return 0;
  }
  const pcpsim::Args &a = r.args;
  if (a.listen.empty()) fail("nothing to listen on", "");
  for (const std::string &l : a.listen)
    if (!numeric(l)) fail("listen address that is not numeric", l);
  if (a.knobs.min_lifetime == 0 || a.knobs.min_lifetime > a.knobs.max_lifetime) fail("lifetimes out of order", "");
  if (a.knobs.answer_prefix_length && *a.knobs.answer_prefix_length > 128) fail("prefix length past 128", "");
  if (a.port == 0) fail("port 0", "");
  return 0;
}
