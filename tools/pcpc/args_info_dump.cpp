// The command lines of pcpc info and pcpc dump.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "args.h"

namespace pcpc {
namespace {

constexpr int kMaxWaitSecs = 3600;

bool parse_wait(const std::string &text, int *out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v == 0 || v > kMaxWaitSecs) return false;
  *out = static_cast<int>(v);
  return true;
}

// A program name or a pid as the command sockets are named: no '/', no
// control characters, no blanks.
bool good_target(const std::string &t) {
  if (t.empty() || t.size() > 200) return false;
  for (unsigned char c : t)
    if (c <= ' ' || c == '/' || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string info_dump_usage(const std::string &topic) {
  if (topic == "info")
    return "usage: pcpc info [--json] [-w SECS] [PROGRAM|PID]\n"
           "\n"
           "Asks every process serving commands (or those of PROGRAM, or process PID) for \"show pcpinfo\" and\n"
           "prints each reply under a line with its program and pid.\n"
           "  -w, --wait SECS   how long a process may take to answer (default 2)\n"
           "      --json        one JSON object per process with the reply's lines\n";
  return "usage: pcpc dump [-c] [-w SECS]\n"
         "\n"
         "Sends the event \"libpcp_dump\" (allowed to root by the shipped bus policy): every thread using the\n"
         "library writes /var/tmp/PROGRAM-THREAD.libpcp.txt. Prints the paths of the files written.\n"
         "  -c, --contents    print the files' contents too\n"
         "  -w, --wait SECS   how long to wait for the files (default 2)\n";
}

int parse_info_dump_args(int argc, char **argv, Args *a, std::string *error) {
  std::string cmd = argv[1];
  a->command = cmd == "info" ? Command::kInfo : Command::kDump;
  std::vector<std::string> positional;
  bool only_positional = false;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (only_positional || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    std::string name, value;
    bool has_value = false;
    if (arg[1] == '-') {
      name = arg.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
    } else {
      switch (arg[1]) {
        case 'h':
          name = "help";
          break;
        case 'c':
          name = "contents";
          break;
        case 'w':
          name = "wait";
          break;
        default:
          name = "?";
      }
      if (arg.size() > 2) {
        value = arg.substr(2);
        has_value = true;
      }
    }
    if (name == "help" && !has_value) {
      a->command = Command::kHelp;
      a->help_topic = cmd;
      return 0;
    }
    bool known = name == "wait" || (name == "json" && a->command == Command::kInfo) ||
                 (name == "contents" && a->command == Command::kDump);
    if (!known) {
      *error = "option '" + arg + "' is not an option of '" + cmd + "'";
      return 2;
    }
    if (name == "wait") {
      if (!has_value) {
        if (i + 1 >= argc) {
          *error = "option '" + arg + "' needs a value";
          return 2;
        }
        value = argv[++i];
      }
      if (!parse_wait(value, &a->wait_secs)) {
        *error = "bad number of seconds '" + value + "' for --wait (1 to " + std::to_string(kMaxWaitSecs) + ")";
        return 2;
      }
      continue;
    }
    if (has_value) {
      *error = "option '" + arg + "' takes no value";
      return 2;
    }
    if (name == "json")
      a->json = true;
    else
      a->contents = true;
  }
  if (a->command == Command::kDump && !positional.empty()) {
    *error = "unexpected argument '" + positional[0] + "'";
    return 2;
  }
  if (positional.size() > 1) {
    *error = "unexpected argument '" + positional[1] + "'";
    return 2;
  }
  if (!positional.empty()) {
    if (!good_target(positional[0])) {
      *error = "bad PROGRAM or PID '" + positional[0] + "'";
      return 2;
    }
    a->target = positional[0];
  }
  return 0;
}

}  // namespace pcpc
