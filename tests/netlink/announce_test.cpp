// Announcements of the kernel (any command but MAP and PEER): the epoch
// check of the netlink contexts they concern.
#include "nl_support.h"

namespace {

using namespace zvnl;
using zvitems::paddr;

struct announce_case {
  const char *name;
  uint8_t cmd;
  const char *address;
  uint8_t result;
  bool v4_checked, v6_checked;
};
void PrintTo(const announce_case &c, std::ostream *os) {
  *os << c.name;
}

const announce_case ANNOUNCE_CASES[] = {
    {"unspecified_ipv4", 1, "0.0.0.0", 0, true, false},
    {"unspecified_ipv6", 1, "::", 0, false, true},
    {"own_address_of_ipv4", 1, "192.168.1.1", 0, true, false},
    {"own_address_of_ipv6", 1, "2001:db8::1", 0, false, true},
    {"other_address", 1, "192.168.1.2", 0, false, false},
    {"error_result_is_ignored", 1, "0.0.0.0", 8, false, false},
    {"any_other_command", 9, "2001:db8::1", 0, false, true},
};

class NlAnnounce : public NlThreadTest, public testing::WithParamInterface<announce_case> {};

TEST_P(NlAnnounce, EpochCheckOfTheContextsConcerned) {
  on_thread([&] {
    const announce_case &c = GetParam();
    zvtest::NlMessage m = reply(c.cmd, standin.get());
    standard(m, 0, paddr(c.address), c.result, 777);
    zvtest::LogCapture log;
    EXPECT_EQ(handle(m.bytes()), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(v4->epoch_known, c.v4_checked ? 1u : 0u);
    EXPECT_EQ(v6->epoch_known, c.v6_checked ? 1u : 0u);
    if (c.v4_checked) {
      EXPECT_EQ(v4->server_epoch, 777u);
    }
    if (c.v6_checked) {
      EXPECT_EQ(v6->server_epoch, 777u);
    }
    // The first epoch a context sees counts as a restart.
    std::vector<pcpc_ctx *> changed;
    if (c.v4_checked) changed.push_back(v4);
    if (c.v6_checked) changed.push_back(v6);
    EXPECT_EQ(epoch_calls::get().changed, changed);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, NlAnnounce, testing::ValuesIn(ANNOUNCE_CASES),
                         [](const auto &tp) { return std::string(tp.param.name); });

// A consistent second announcement is one the context got: its callback
// runs and the items are retried later.
TEST_F(NlThreadTest, SecondAnnouncementWithAConsistentEpoch) {
  on_thread([&] {
    for (uint32_t epoch : {1000u, 1010u}) {
      zvtest::NlMessage m = reply(1, standin.get());
      standard(m, 0, paddr("0.0.0.0"), 0, epoch);
      EXPECT_EQ(handle(m.bytes()), 0);
      zvrt_clock_advance(10000);
    }
    EXPECT_EQ(epoch_calls::get().changed, std::vector<pcpc_ctx *>{v4});
    EXPECT_EQ(epoch_calls::get().announce, std::vector<pcpc_ctx *>{v4});
  });
}

// The callback of the check may destroy the other context: the
// announcement goes on with what is left.
TEST_F(NlThreadTest, CallbackThatDestroysTheNextContext) {
  on_thread([&] {
    inaddr second = zvitems::addr("192.168.7.1");
    pcpc_ctx *extra = pcpc_create_nl(&second, 0);
    ASSERT_NE(extra, nullptr);
    next_request();
    static pcpc_ctx *victim;
    static int checks;
    victim = extra;
    checks = 0;
    pcpc_set_epoch_changed_cb(v4, [](pcpc_ctx *) {
      checks++;
      if (victim != nullptr) pcpc_destroy(victim);
      victim = nullptr;
    });
    pcpc_set_epoch_changed_cb(extra, [](pcpc_ctx *) { checks++; });
    zvtest::NlMessage m = reply(1, standin.get());
    standard(m, 0, paddr("0.0.0.0"), 0, 5);
    EXPECT_EQ(handle(m.bytes()), 0);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(v4->transport->contexts, v4);
    EXPECT_EQ(v4->next, v6);
  });
}

// Every context of the family is checked, however many there are.
TEST_F(NlThreadTest, AnnouncementReachesManyContexts) {
  on_thread([&] {
    std::vector<pcpc_ctx *> extra;
    for (int n = 2; n <= 20; n++) {
      inaddr local = zvitems::addr(("192.168.9." + std::to_string(n)).c_str());
      extra.push_back(pcpc_create_nl(&local, 0));
      ASSERT_NE(extra.back(), nullptr);
      next_request();
    }
    zvtest::NlMessage m = reply(1, standin.get());
    standard(m, 0, paddr("0.0.0.0"), 0, 9);
    EXPECT_EQ(handle(m.bytes()), 0);
    EXPECT_EQ(v4->epoch_known, 1u);
    EXPECT_EQ(v6->epoch_known, 0u);
    for (pcpc_ctx *ctx : extra) {
      EXPECT_EQ(ctx->epoch_known, 1u);
      pcpc_destroy(ctx);
    }
  });
}

// The whole way: an announcement multicast to "pcpannounce" reaches the
// handler through the thread's event loop.
TEST_F(NlThreadTest, MulticastAnnouncementReachesTheHandler) {
  on_thread([&] {
    zvtest::NlMessage m = reply(1, standin.get());
    standard(m, 0, paddr("::"), 0, 31337);
    ASSERT_TRUE(standin->multicast(3, m.bytes()));
    for (int i = 0; i < 200 && v6->epoch_known == 0; i++) zvrt_loop_wait(10);
    EXPECT_EQ(v6->epoch_known, 1u);
    EXPECT_EQ(v6->server_epoch, 31337u);
    EXPECT_EQ(v4->epoch_known, 0u);
  });
}

}  // namespace
