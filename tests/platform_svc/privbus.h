// A private dbus-daemon for tests.
//
// PrivateBus starts `dbus-daemon --nofork --print-address` with a bus
// configuration (default: the permissive test configuration of
// data/dbus-1) as a child of the test process, waits for its address and
// points DBUS_SYSTEM_BUS_ADDRESS at it, so that every IPC channel of the
// process and of the processes it starts afterwards uses that bus. Each
// daemon listens on an address of its own, so tests running in parallel
// never share a bus. The destructor stops the daemon and restores the
// variable. The daemon also ends when the test process dies.
#pragma once

#include <sys/types.h>

#include <string>

namespace zvtest {

class PrivateBus {
 public:
  explicit PrivateBus(const std::string &config = default_config());
  ~PrivateBus();
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string &address() const { return address_; }
  // The daemon's process (a test may stop and continue it).
  pid_t pid() const { return pid_; }
  // Stops the daemon now (the address stays set: a bus that went away).
  void stop();

  // The permissive test configuration.
  static std::string default_config();

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string saved_;
  bool had_saved_ = false;
};

}  // namespace zvtest
