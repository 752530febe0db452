// Setting the library up, its settings and relays, and the two-step
// shutdown.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "frame/frame_support.h"
#include "serverlist/serverlist.h"
#include "support/zvtest.h"

namespace {

using namespace zvframe;

class Init : public FrameTest {};

std::string channel_name() {
  return std::string(zelcsock_pgmname()) + "-pcp-" + std::to_string(static_cast<unsigned long>(gettid()));
}

TEST_F(Init, WithoutServerListItIsInitialisedAndSaysNoServer) {
  zvtest::LogCapture log;
  EXPECT_EQ(libpcp_init_called(), 0);
  EXPECT_EQ(libpcp_init(0), 1);
  EXPECT_EQ(libpcp_init_called(), 1);
  EXPECT_TRUE(log.has("zelipc_create(" + channel_name() + "): failed"));
  EXPECT_TRUE(log.has("pcpc_create_ctx: no pcpserver found"));
  EXPECT_EQ(st->ctx_v4, nullptr);
  EXPECT_EQ(st->ctx_v6, nullptr);
  EXPECT_EQ(st->ipc, nullptr);
  EXPECT_EQ(st->serverlist_reload, nullptr);
}

// A thread that cannot get the descriptors for its event loop: libpcp_init
// fails with a log line and leaves the library uninitialised, and once
// descriptors are free again the next call goes through.
TEST_F(Init, WithoutDescriptorsForTheLoopItFailsAndCanBeRetried) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  zvtest::LogCapture log;
  int first = 0, called = -1, second = 0;
  std::thread([&] {
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    first = libpcp_init(0);
    called = libpcp_init_called();
    for (int fd : filler) close(fd);
    second = libpcp_init(0);
    if (libpcp_init_called()) libpcp_exit();
  }).join();
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(log.has("zvrt: the thread's event loop cannot be made: too many open files"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("libpcp_init: no event loop: Too many open files")) << testing::PrintToString(log.lines());
  EXPECT_EQ(second, 1);  // no server list: initialised, without a server
}

TEST_F(Init, EmptyServerListIsNoServerEither) {
  write_serverlist("");
  EXPECT_EQ(libpcp_init(0), 1);
}

TEST_F(Init, SecondCallIsRefusedAndKeepsTheFirstLifetime) {
  write_serverlist(server + "\n");
  EXPECT_EQ(libpcp_init(300), 0);
  zvtest::LogCapture log;
  EXPECT_EQ(libpcp_init(900), 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"libpcp_init() called again, please check source code !!!!!"});
  EXPECT_EQ(st->max_lifetime, 300u);
  EXPECT_EQ(st->ctx_v4->max_lifetime, 300u);
}

TEST_F(Init, ContextsForFamilies) {
  write_serverlist(server + "\n::1\n");
  ASSERT_EQ(libpcp_init(0), 0);
  EXPECT_EQ(libpcp_get_ctx_for_family(2), st->ctx_v4);
  EXPECT_EQ(libpcp_get_ctx_for_family(10), st->ctx_v6);
  EXPECT_EQ(libpcp_get_ctx_for_family(0), nullptr);
  EXPECT_EQ(libpcp_get_ctx_for_family(1), nullptr);
  EXPECT_EQ(st->ctx_v4->max_lifetime, 600u);
  inaddr local{};
  EXPECT_EQ(libpcp_get_local_address(2, &local), 0);
  EXPECT_EQ(local.family, 2);
  EXPECT_EQ(local.a.ip4 >> 24, 127u);
  EXPECT_EQ(libpcp_get_local_address(10, &local), 0);
  EXPECT_STREQ(csock_inaddr2str(&local, 0), "::1");
}

TEST_F(Init, LocalAddressOfAFamilyWithoutContextLeavesTheOutputAlone) {
  write_serverlist(server + "\n");
  ASSERT_EQ(libpcp_init(0), 0);
  inaddr out = addr("192.0.2.77");
  EXPECT_EQ(libpcp_get_local_address(10, &out), -1);
  EXPECT_EQ(libpcp_get_local_address(0, &out), -1);
  EXPECT_STREQ(csock_inaddr2str(&out, 0), "192.0.2.77");
}

std::vector<std::pair<int, int>> notified;
void notify_cb(int family, int lost) {
  notified.emplace_back(family, lost);
}
void other_notify_cb(int family, int lost) {
  notified.emplace_back(-family, lost);
}

TEST_F(Init, NotifyCallbacksHearOfNewAndLostContexts) {
  notified.clear();
  EXPECT_EQ(libpcp_register_ctx_notifycb(nullptr), -1);
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(notify_cb), -1);
  ASSERT_EQ(libpcp_register_ctx_notifycb(notify_cb), 0);
  ASSERT_EQ(libpcp_register_ctx_notifycb(other_notify_cb), 0);
  ASSERT_EQ(libpcp_register_ctx_notifycb(notify_cb), 0);
  write_serverlist(server + "\n::1\n");
  ASSERT_EQ(libpcp_init(0), 0);
  EXPECT_EQ(notified, (std::vector<std::pair<int, int>>{{2, 0}, {-2, 0}, {2, 0}, {10, 0}, {-10, 0}, {10, 0}}));
  // One of the two registrations goes.
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(notify_cb), 0);
  notified.clear();
  write_serverlist(server + "\n");
  libpcp_reload_serverlist();
  EXPECT_EQ(st->ctx_v6, nullptr);
  EXPECT_NE(st->ctx_v4, nullptr);
  EXPECT_EQ(notified, (std::vector<std::pair<int, int>>{{-10, 1}, {10, 1}}));
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(other_notify_cb), 0);
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(notify_cb), 0);
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(notify_cb), -1);
}

// A callback that unregisters the one registered after it: the walk never
// follows the freed node (ASan would see it), and the removed callback is
// not called.
void unregistering_notify_cb(int family, int lost) {
  notified.emplace_back(family * 100, lost);
  libpcp_unregister_ctx_notifycb(other_notify_cb);
}

TEST_F(Init, NotifyCallbackMayUnregisterTheNextOne) {
  notified.clear();
  ASSERT_EQ(libpcp_register_ctx_notifycb(unregistering_notify_cb), 0);
  ASSERT_EQ(libpcp_register_ctx_notifycb(other_notify_cb), 0);
  ASSERT_EQ(libpcp_register_ctx_notifycb(notify_cb), 0);
  libpcp_notify_ctx_cbs(2, 0);
  EXPECT_EQ(notified, (std::vector<std::pair<int, int>>{{200, 0}, {2, 0}}));
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(unregistering_notify_cb), 0);
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(notify_cb), 0);
}

TEST_F(Init, NotifyNodeWithoutMemory) {
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(libpcp_register_ctx_notifycb(notify_cb), -1);
  zvrt_alloc_fail_nth(0);
  EXPECT_EQ(st->ctx_notify_cbs, nullptr);
}

// Memory running out while the library starts is a resource problem, not
// a malformed list or a missing server, and the list is loaded again: by
// the next poll, or on its own two seconds later. Every allocation of the
// start is failed in turn.
TEST_F(Init, StartUpWithoutMemorySaysSoAndTriesAgain) {
  write_serverlist(server + "\n");
  int short_runs = 0;
  for (unsigned long n = 1; n <= 60; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(n);
    const int rc = libpcp_init(0);
    zvrt_alloc_fail_nth(0);
    ASSERT_TRUE(rc == 0 || rc == LIBPCP_LOAD_NO_RESOURCES) << rc;
    EXPECT_FALSE(log.has("pcpc_create_ctx: no pcpserver found"));
    if (rc == LIBPCP_LOAD_NO_RESOURCES) {
      short_runs++;
      EXPECT_EQ(st->ctx_v4, nullptr);
      EXPECT_TRUE(log.has("pcpc_create_ctx: no resources for the pcpserver contexts") ||
                  log.contains("no memory to read it"));
      if (n % 2) {
        EXPECT_EQ(libpcp_load_pcpserver_if_changed(), 0);
      } else {
        zvrt_clock_advance(1999);
        EXPECT_EQ(st->ctx_v4, nullptr) << "not before two seconds";
        zvrt_clock_advance(1);
      }
      EXPECT_NE(st->ctx_v4, nullptr) << "loaded again";
      EXPECT_FALSE(ctransmit_runtime_is_running(&st->reload_rt));
    } else {
      EXPECT_NE(st->ctx_v4, nullptr);
    }
    libpcp_exit();
    zvrt_clock_advance(0);
  }
  EXPECT_GT(short_runs, 0);
}

std::vector<int> announced, epochs;
void announce_cb(int family) {
  announced.push_back(family);
}
void epoch_cb(int family) {
  epochs.push_back(family);
}

TEST_F(Init, CallbacksSetBeforeTheContextsReachThemThroughTheRelays) {
  announced.clear();
  epochs.clear();
  libpcp_set_got_announce_cb(announce_cb);
  libpcp_set_epoch_changed_cb(epoch_cb);
  write_serverlist(server + "\n::1\n");
  ASSERT_EQ(libpcp_init(0), 0);
  ASSERT_EQ(st->ctx_v4->got_announce_cb, libpcp_got_announce_relay);
  ASSERT_EQ(st->ctx_v6->epoch_changed_cb, libpcp_epoch_relay);
  st->ctx_v6->got_announce_cb(st->ctx_v6);
  st->ctx_v4->got_announce_cb(st->ctx_v4);
  st->ctx_v4->epoch_changed_cb(st->ctx_v4);
  EXPECT_EQ(announced, (std::vector<int>{10, 2}));
  EXPECT_EQ(epochs, std::vector<int>{2});
  // A context that is neither of the thread's gets no call.
  pcpc_ctx stranger{};
  libpcp_got_announce_relay(&stranger);
  EXPECT_EQ(announced.size(), 2u);
  // Removing the callback removes the relay.
  libpcp_set_got_announce_cb(nullptr);
  EXPECT_EQ(st->ctx_v4->got_announce_cb, nullptr);
  EXPECT_EQ(st->ctx_v6->got_announce_cb, nullptr);
  EXPECT_EQ(st->ctx_v4->epoch_changed_cb, libpcp_epoch_relay);
  libpcp_set_epoch_changed_cb(nullptr);
  libpcp_set_got_announce_cb(nullptr);
}

TEST_F(Init, ProxyModeReachesPresentAndLaterContexts) {
  write_serverlist(server + "\n");
  ASSERT_EQ(libpcp_init(0), 0);
  pcpitem *item = pcpc_map_alloc(st->ctx_v4, 6, nullptr, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(item, nullptr);
  libpcp_set_proxy_mode();
  EXPECT_EQ(st->proxy_mode, 1u);
  EXPECT_EQ(st->ctx_v4->proxy, 1u);
  EXPECT_EQ(item->proxy, 1u);
  write_serverlist(server + "\n::1\n");
  libpcp_reload_serverlist();
  ASSERT_NE(st->ctx_v6, nullptr);
  EXPECT_EQ(st->ctx_v6->proxy, 1u);
}

int serverlist_loads = 0;
void serverlist_loaded() {
  ++serverlist_loads;
}

TEST_F(Init, ServerChangedCallbackRunsAfterEachLoad) {
  serverlist_loads = 0;
  libpcp_set_pcpserver_changed_cb(serverlist_loaded);
  write_serverlist(server + "\n");
  ASSERT_EQ(libpcp_init(0), 0);
  EXPECT_EQ(serverlist_loads, 1);
  libpcp_reload_serverlist();
  EXPECT_EQ(serverlist_loads, 2);
  libpcp_set_pcpserver_changed_cb(nullptr);
}

class Shutdown : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    write_serverlist(server + "\n::1\n");
    ASSERT_EQ(libpcp_init(0), 0);
  }
  pcpitem *item(const char *internal, uint16_t port) {
    inaddr in = addr(internal);
    return pcpc_map_alloc(nullptr, 17, &in, port, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  }
};

TEST_F(Shutdown, AllItemsGoneBeforePrepareExitTellsWhetherItemsExist) {
  EXPECT_EQ(libpcp_all_items_gone(), 1);
  pcpitem *v6item = item("2001:db8::1", 1);
  EXPECT_EQ(libpcp_all_items_gone(), 0);
  pcpitem *v4item = item("10.0.0.1", 1);
  EXPECT_EQ(libpcp_all_items_gone(), 0);
  pcpc_item_delete(v6item);
  EXPECT_EQ(libpcp_all_items_gone(), 0);
  pcpc_item_delete(v4item);
  EXPECT_EQ(libpcp_all_items_gone(), 1);
  // Time alone changes nothing before the shutdown started.
  zvrt_clock_advance(10000);
  EXPECT_EQ(libpcp_all_items_gone(), 1);
}

TEST_F(Shutdown, PrepareExitDeletesEveryItem) {
  pcpitem *a = item("10.0.0.1", 1);
  pcpitem *b = item("2001:db8::1", 2);
  libpcp_prepare_exit();
  EXPECT_EQ(libpcp_all_items_gone(), 1);
  zvrt_clock_advance(0);
  EXPECT_EQ(callback_log::get().count("deleted", a), 1);
  EXPECT_EQ(callback_log::get().count("deleted", b), 1);
}

TEST_F(Shutdown, FiveSecondsAfterPrepareExitItemsCountAsGone) {
  pcpitem *slow = item("10.0.0.1", 1);
  // Its deactivation is under way and outlasts the shutdown.
  slow->state = PCPC_STATE_DEACTIVATING;
  libpcp_prepare_exit();
  EXPECT_EQ(libpcp_all_items_gone(), 0);
  zvrt_clock_advance(4000);
  EXPECT_EQ(libpcp_all_items_gone(), 0);
  // A second call keeps the first start.
  libpcp_prepare_exit();
  zvrt_clock_advance(1000);
  EXPECT_EQ(libpcp_all_items_gone(), 1);
  libpcp_exit();
  EXPECT_EQ(callback_log::get().count("deleted", slow), 1);
  EXPECT_EQ(callback_log::get().calls.back().result, PCPRESULT_SHUTDOWN);
}

TEST_F(Shutdown, ExitDeletesItemsItselfWithoutPrepareExit) {
  pcpitem *a = item("10.0.0.1", 1);
  pcpc_get_group("one");
  pcpc_get_group("two");
  libpcp_exit();
  EXPECT_EQ(libpcp_init_called(), 0);
  EXPECT_EQ(st->ctx_v4, nullptr);
  EXPECT_EQ(st->ctx_v6, nullptr);
  for (pcpc_group *b : st->groups) EXPECT_EQ(b, nullptr);
  zvrt_clock_advance(0);
  // Deleted before its context went: the deletion, not the shutdown, ends it.
  ASSERT_EQ(callback_log::get().count("deleted", a), 1);
  EXPECT_EQ(callback_log::get().calls.back().result, PCPRESULT_OK);
}

TEST_F(Shutdown, InitAgainAfterExit) {
  libpcp_exit();
  EXPECT_EQ(libpcp_init(0), 0);
  EXPECT_NE(st->ctx_v4, nullptr);
}

}  // namespace
