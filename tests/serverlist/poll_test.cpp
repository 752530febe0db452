// Polling for a changed server list (libpcp_load_pcpserver_if_changed): a
// change is loaded once, an unchanged file does nothing, and a poll with a
// bus subscribes the thread to "pcpserver_changed", also again after
// libpcp_prepare_exit.
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>

#include "platform_svc/privbus.h"
#include "serverlist/processes.h"
#include "serverlist/serverlist.h"
#include "serverlist/serverlist_support.h"

namespace {

using namespace zvsl;

const Lines kLoaded = {"pcpcsock_update", "pcpserver_changed"};

using Poll = ListTest;

TEST_F(Poll, AnUnchangedFileGivesZeroAndCallsNothing) {
  ASSERT_EQ(init("127.0.78.100\n"), 0);
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
  EXPECT_EQ(Journal::get().take(), Lines{});
}

TEST_F(Poll, AChangeIsLoadedOnce) {
  ASSERT_EQ(init("127.0.78.101\n"), 0);
  write_serverlist("127.0.78.102\nnetlink 2001:db8:77::100\n");
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
  EXPECT_EQ(describe(st->ctx_v4), "127.0.78.102");
  EXPECT_EQ(Journal::get().take(), kLoaded);  // no kernel: no IPv6 context
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
  EXPECT_EQ(Journal::get().take(), Lines{});
}

TEST_F(Poll, TheResultIsThatOfTheLoad) {
  ASSERT_EQ(init("127.0.78.103\n"), 0);
  unlink("/var/tmp/pcpserver");
  zvtest::LogCapture log;
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 1);
  EXPECT_TRUE(log.has("pcpc_create_ctx: no pcpserver found"));
  EXPECT_EQ(Journal::get().take(), (Lines{"notify 2 1", "pcpcsock_update", "pcpserver_changed"}));
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);  // still gone
  write_serverlist("127.0.78.104\nnetlink\n");
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), -1);
  EXPECT_EQ(Journal::get().take(), Lines{"notify 2 0"});
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
}

TEST_F(Poll, APollerThatNeverInitialisedGetsItsContexts) {
  write_serverlist("127.0.78.105\n");
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
  EXPECT_EQ(describe(st->ctx_v4), "127.0.78.105");
  EXPECT_EQ(Journal::get().take(), (Lines{"notify 2 0", "pcpcsock_update", "pcpserver_changed"}));
  EXPECT_EQ(st->serverlist_reload, nullptr);  // no bus to subscribe on
  EXPECT_EQ(libpcp_init_called(), 0);
}

// A poll from inside a load (here by a notify callback) cannot compare the
// file while the load walks its lines; the load reads it again when done.
std::function<void()> g_on_notify;
void polling_notify_cb(int, int) {
  if (auto fn = std::exchange(g_on_notify, nullptr)) fn();
}

TEST_F(Poll, APollFromInsideALoadIsRunAfterIt) {
  ASSERT_EQ(libpcp_register_ctx_notifycb(polling_notify_cb), 0);
  int result = -2;
  g_on_notify = [&] {
    write_serverlist("127.0.78.107\n");
    result = libpcp_load_pcpserver_if_changed();
  };
  EXPECT_EQ(init("127.0.78.106\n"), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(describe(st->ctx_v4), "127.0.78.107");
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(polling_notify_cb), 0);
}

class PollOnBus : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    bus = std::make_unique<zvtest::PrivateBus>();
    ASSERT_TRUE(bus->ok());
  }
  void TearDown() override {
    ListTest::TearDown();
    bus.reset();
  }
  // Announces a change on the thread's own channel and runs the loop until
  // pred holds (a process hears its own events).
  bool announce_and_wait(const std::function<bool()> &pred) {
    if (zelipc_event_send(libpcp_ensure_ipc(), "pcpserver_changed", "", 0) < 0) return false;
    return run_until(pred, 5000);
  }
  std::unique_ptr<zvtest::PrivateBus> bus;
};

TEST_F(PollOnBus, APollSubscribesToTheChangeEvent) {
  write_serverlist("127.0.78.110\n");
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
  EXPECT_EQ(st->serverlist_reload, libpcp_reload_serverlist);
  write_serverlist("127.0.78.111\n");
  EXPECT_TRUE(announce_and_wait([&] { return describe(st->ctx_v4) == "127.0.78.111"; }));
}

TEST_F(PollOnBus, APollSubscribesAgainAfterPrepareExit) {
  ASSERT_EQ(init("127.0.78.112\n"), 0);
  libpcp_prepare_exit();
  ASSERT_EQ(st->serverlist_reload, nullptr);
  // Unchanged: nothing, not even the subscription.
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
  EXPECT_EQ(st->serverlist_reload, nullptr);
  write_serverlist("127.0.78.113\n");
  EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
  EXPECT_EQ(describe(st->ctx_v4), "127.0.78.113");
  EXPECT_EQ(st->serverlist_reload, libpcp_reload_serverlist);
  Journal::get().take();
  write_serverlist("127.0.78.114\n");
  EXPECT_TRUE(announce_and_wait([&] { return describe(st->ctx_v4) == "127.0.78.114"; }));
  EXPECT_EQ(Journal::get().take(), kLoaded);
}

}  // namespace
