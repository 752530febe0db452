// Fixture of the frame tests: a thread that calls libpcp_init with a
// server list of the test's own, without a reachable bus.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "items/items_support.h"
#include "netlink/nl.h"
#include "support/zvtest.h"

namespace zvframe {

using namespace zvitems;

inline void write_serverlist(const std::string &text) {
  std::ofstream f("/var/tmp/pcpserver", std::ios::trunc);
  f << text;
}

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zvtest::private_var_tmp());
    // No bus: the frame goes on without one. Commands get a socket folder
    // of their own.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/var/tmp/no-such-bus", 1);
    setenv("ZVRT_CMD_DIR", "/var/tmp/cmd", 1);
    zvrt_clock_set_manual(1);
    callback_log::get() = {};
    st = libpcp_get_state();
    ASSERT_NE(st, nullptr);
    // What libpcp_exit leaves in the record must not reach the next test
    // of the same process.
    st->proxy_mode = 0;
    st->exit_started = 0;
    st->got_announce_cb = st->epoch_changed_cb = nullptr;
    st->pcpserver_changed_cb = nullptr;
    filestrlist_reset(&st->serverlist);
    server = test_loopback();
  }

  void TearDown() override {
    zvrt_clock_advance(0);
    if (libpcp_init_called()) libpcp_exit();
    zvrt_clock_advance(0);
    // The thread's netlink transport and its registration would outlive
    // the test; the next one starts without them.
    if (st->ctx_v4 == nullptr && st->ctx_v6 == nullptr) pcpc_nl_thread_free(pcpc_nl_get_thread());
    callback_log::get().on_deleted = nullptr;
  }

  libpcp_state *st = nullptr;
  std::string server;  // a loopback address of this test
};

}  // namespace zvframe
