// pcpc: keep PCP port mappings from the command line.
#include <uv.h>
#include <zvrt/zvrt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "args.h"
#include "commands.h"

namespace pcpc {
namespace {

uv_signal_t g_sigint, g_sigterm;
void (*g_on_first)(void *) = nullptr;
void *g_on_first_arg = nullptr;
int g_signals = 0;

void on_signal(uv_signal_t *, int signo) {
  if (++g_signals > 1) std::_Exit(128 + signo);  // the second signal: at once
  if (g_on_first) g_on_first(g_on_first_arg);
}

}  // namespace

void install_signal_handlers(void (*on_first)(void *), void *arg) {
  g_on_first = on_first;
  g_on_first_arg = arg;
  auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
  uv_signal_init(loop, &g_sigint);
  uv_signal_init(loop, &g_sigterm);
  uv_signal_start(&g_sigint, on_signal, SIGINT);
  uv_signal_start(&g_sigterm, on_signal, SIGTERM);
}

}  // namespace pcpc

int main(int argc, char **argv) {
  pcpc::Args args;
  std::string error;
  if (pcpc::parse_args(argc, argv, &args, &error) != 0) {
    std::fprintf(stderr, "pcpc: %s\n", error.c_str());
    return 2;
  }
  zvrt_log_set_ident("pcpc");
  if (args.command == pcpc::Command::kHelp) {
    std::fputs(pcpc::usage(args.help_topic).c_str(), stdout);
    return 0;
  }
  // Every command runs on the event loop, which takes descriptors.
  if (zvrt_loop_ready() != 0) {
    std::fprintf(stderr, "pcpc: cannot make the event loop: %s\n", std::strerror(errno));
    return 1;
  }
  switch (args.command) {
    case pcpc::Command::kMap:
    case pcpc::Command::kPeer:
      return pcpc::run_mappings(args);
    case pcpc::Command::kServerShow:
    case pcpc::Command::kServerSet:
    case pcpc::Command::kServerNetlink:
      return pcpc::run_server(args);
    case pcpc::Command::kMonitor:
      return pcpc::run_monitor(args);
    case pcpc::Command::kInfo:
      return pcpc::run_info(args);
    case pcpc::Command::kDump:
      return pcpc::run_dump(args);
    default:
      return 2;
  }
}
