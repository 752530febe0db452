// The commands of pcpc; each returns the process's exit code.
#pragma once

#include "args.h"

namespace pcpc {

int run_mappings(const Args &args);  // map, peer
int run_server(const Args &args);    // server, server set, server netlink
int run_monitor(const Args &args);   // monitor
int run_info(const Args &args);      // info
int run_dump(const Args &args);      // dump

// Installs SIGINT/SIGTERM handling on the thread's loop: the first signal
// calls on_first, a second one exits the process at once.
void install_signal_handlers(void (*on_first)(void *), void *arg);

}  // namespace pcpc
