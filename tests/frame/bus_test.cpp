// The frame on a private bus: its notifiers, the reload on
// "pcpserver_changed", the dump event and closing the channel.
#include <unistd.h>

#include "frame/frame_support.h"
#include "platform_svc/privbus.h"
#include "serverlist/serverlist.h"

namespace {

using namespace zvframe;

class Bus : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    bus = std::make_unique<zvtest::PrivateBus>();
    ASSERT_TRUE(bus->ok());
  }
  void TearDown() override {
    FrameTest::TearDown();
    libpcp_exit_zelipc();
    bus.reset();
  }
  // Sends the event on the thread's own channel and runs the loop until
  // pred holds (a process receives its own events).
  bool send_and_wait(const char *event, std::function<bool()> pred) {
    if (zelipc_event_send(st->ipc, event, "", 0) < 0) return false;
    return zvrt_loop_run_until([](void *p) { return (*static_cast<std::function<bool()> *>(p))() ? 1 : 0; }, &pred,
                               5000) != 0;
  }
  std::unique_ptr<zvtest::PrivateBus> bus;
};

TEST_F(Bus, InitRegistersTheNotifiersEvenWithoutServer) {
  EXPECT_EQ(libpcp_init(0), 1);
  EXPECT_NE(st->ipc, nullptr);
  EXPECT_EQ(st->serverlist_reload, libpcp_reload_serverlist);
  EXPECT_EQ(libpcp_ensure_ipc(), st->ipc);
}

TEST_F(Bus, AChangedServerListIsFollowedUntilPrepareExit) {
  write_serverlist(server + "\n");
  ASSERT_EQ(libpcp_init(0), 0);
  write_serverlist(server + "\n::1\n");
  EXPECT_TRUE(send_and_wait("pcpserver_changed", [&] { return st->ctx_v6 != nullptr; }));
  libpcp_prepare_exit();
  EXPECT_EQ(st->serverlist_reload, nullptr);
  write_serverlist(server + "\n");
  // Nothing follows the list any more: the dump event shows that the
  // events still arrive.
  std::string path = "/var/tmp/" + std::string(zelcsock_pgmname()) + "-" +
                     std::to_string(static_cast<unsigned long>(gettid())) + ".libpcp.txt";
  EXPECT_TRUE(send_and_wait("libpcp_dump", [&] { return access(path.c_str(), F_OK) == 0; }));
  EXPECT_TRUE(send_and_wait("pcpserver_changed", [] { return true; }));
  zvrt_loop_run_until([](void *) { return 0; }, nullptr, 200);
  EXPECT_NE(st->ctx_v6, nullptr);
}

TEST_F(Bus, ExitClosesTheChannel) {
  write_serverlist(server + "\n");
  ASSERT_EQ(libpcp_init(0), 0);
  ASSERT_NE(st->ipc, nullptr);
  libpcp_exit();
  EXPECT_EQ(st->ipc, nullptr);
  EXPECT_EQ(st->serverlist_reload, nullptr);
  // A later frame function opens it again.
  EXPECT_NE(libpcp_ensure_ipc(), nullptr);
}

}  // namespace
