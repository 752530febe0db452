// A change of the server list across real processes on a private bus: this
// process holds a mapping on one pcpsim, another process writes the list
// anew and announces it, and this process follows: its context moves to
// the new server, where the mapping of its own address appears. A third
// process that polls sees the change once.
#include <memory>

#include "items/item.h"
#include "platform_svc/privbus.h"
#include "serverlist/processes.h"
#include "serverlist/serverlist.h"
#include "serverlist/serverlist_support.h"

namespace {

using namespace zvsl;

constexpr const char *kOldServer = "127.0.77.21";
constexpr const char *kNewServer = "127.0.77.22";

// Writes the list with the new server and announces it.
ZVSL_PEER_ROLE(writer) {
  (void)link;
  zvtest::LogCapture log;
  inaddr server = addr(kNewServer);
  if (libpcp_config_begin() != 0) return 10;
  if (libpcp_config_add_pcpserver(&server) != 0) return 11;
  if (libpcp_config_commit() != 0) return 12;
  if (log.contains("libpcp_notify_pcpserver_changed failed")) return 13;
  return 0;
}

int g_loads = 0;

// Polls for changes without running its loop: each change is seen once.
ZVSL_PEER_ROLE(poller) {
  libpcp_set_pcpserver_changed_cb([] { ++g_loads; });
  libpcp_state *st = libpcp_get_state();
  if (libpcp_load_pcpserver_if_changed() != 0 || g_loads != 1) return 20;
  if (describe(st->ctx_v4) != kOldServer) return 21;
  if (st->serverlist_reload == nullptr) return 22;  // the poll subscribed
  if (libpcp_load_pcpserver_if_changed() != 0 || g_loads != 1) return 23;
  link.say('r');
  if (link.hear() != 'c') return 24;
  if (libpcp_load_pcpserver_if_changed() != 0 || g_loads != 2) return 25;
  if (describe(st->ctx_v4) != kNewServer) return 26;
  if (libpcp_load_pcpserver_if_changed() != 0 || g_loads != 2) return 27;
  return 0;
}

class CrossProcess : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    zvrt_clock_set_manual(0);  // pcpsim runs on the real clock
    bus = std::make_unique<zvtest::PrivateBus>();
    ASSERT_TRUE(bus->ok());
  }
  void TearDown() override {
    ListTest::TearDown();
    bus.reset();
  }
  std::unique_ptr<zvtest::PrivateBus> bus;
};

TEST_F(CrossProcess, AnotherProcessMovesTheMappingToTheNewServer) {
  Pcpsim old_sim(kOldServer);
  Pcpsim new_sim(kNewServer);
  ASSERT_TRUE(old_sim.ready());
  ASSERT_TRUE(new_sim.ready());
  write_serverlist(std::string(kOldServer) + "\n");
  ASSERT_EQ(libpcp_init(0), 0);
  ASSERT_NE(st->serverlist_reload, nullptr);
  pcpc_ctx *ctx = st->ctx_v4;
  ASSERT_NE(ctx, nullptr);
  pcpitem *item = map_item(1, ctx, nullptr, 7721);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  const std::string own_mapping = "mapping created: MAP tcp " + text_of(ctx->local_addr) + ":7721 ";
  ASSERT_TRUE(run_until([&] { return item->state == PCPC_STATE_ACTIVE && old_sim.printed(own_mapping); }, 5000))
      << old_sim.output();
  Journal::get().take();

  Peer poller("poller");
  ASSERT_TRUE(poller.started());
  ASSERT_EQ(poller.hear(), 'r');

  Peer writer("writer");
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.wait_exit(), 0);
  // Nothing but the writer's notification moves it (the list is not
  // polled): the bound is for a fault only.
  EXPECT_TRUE(run_until([&] { return describe(st->ctx_v4) == kNewServer && new_sim.printed(own_mapping); }, 10000))
      << new_sim.output();
  // The same context, re-pointed; the item lives on there.
  EXPECT_EQ(st->ctx_v4, ctx);
  EXPECT_EQ(item->ctx, ctx);
  EXPECT_TRUE(run_until([&] { return item->state == PCPC_STATE_ACTIVE; }, 1000));
  EXPECT_EQ(Journal::get().take(), (Lines{"pcpcsock_update", "pcpserver_changed"}));

  poller.say('c');
  EXPECT_EQ(poller.wait_exit(), 0);
}

}  // namespace
