// A network namespace of the test process, entered once: lo up with the
// addresses 192.0.2.10 and 2001:db8::10, which are not loopback addresses,
// so that sockets can be bound to a specific address an attachment takes.
// Processes started later (pcpsim, the example) share it; nothing of other
// tests on the machine can reach in.
#pragma once

#include <sched.h>

#include <cstdlib>

namespace zvcsock {

// False when no network namespace can be made here.
inline bool enter_private_net() {
  static int entered = -1;
  if (entered >= 0) return entered == 1;
  entered = 0;
  if (unshare(CLONE_NEWNET) != 0) return false;
  for (const char *cmd :
       {"ip link set lo up", "ip addr add 192.0.2.10/32 dev lo", "ip -6 addr add 2001:db8::10/128 dev lo nodad"})
    if (std::system(cmd) != 0) return false;
  entered = 1;
  return true;
}

}  // namespace zvcsock
