// Netlink contexts against a user-space stand-in of the kernel family
// "pcp". Each scenario runs on a thread of its own, since the netlink
// transport and its registration last as long as their thread.
#include <linux/genetlink.h>

#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "ctx/ctx.h"
#include "items/items_support.h"
#include "netlink/nl.h"
#include "platform_svc/nlstandin.h"
#include "support/zvtest.h"

namespace {

using namespace zvitems;
using zvtest::NlStandin;

// A received command: its number and its attributes by type.
struct command {
  uint8_t cmd = 0;
  uint8_t version = 0;
  std::map<uint16_t, std::vector<uint8_t>> attrs;
};

command parse(const NlStandin::request &req, uint32_t hdrsize) {
  command c;
  const auto &b = req.bytes;
  if (b.size() < NLMSG_HDRLEN + GENL_HDRLEN) return c;
  c.cmd = b[16];
  c.version = b[17];
  size_t end = std::min<size_t>(b.size(), req.header()->nlmsg_len);
  for (size_t p = NLMSG_HDRLEN + GENL_HDRLEN + hdrsize; p + 4 <= end;) {
    uint16_t len, type;
    std::memcpy(&len, &b[p], 2);
    std::memcpy(&type, &b[p + 2], 2);
    if (len < 4 || p + len > end) break;
    c.attrs[type] = std::vector<uint8_t>(b.begin() + p + 4, b.begin() + p + len);
    p += (len + 3u) & ~3u;
  }
  return c;
}

std::vector<uint8_t> bytes_of(const pcpaddr &a) {
  return std::vector<uint8_t>(a.b, a.b + 16);
}

template <typename Fn>
void on_fresh_thread(Fn fn) {
  std::thread([&] {
    zvrt_clock_set_manual(1);
    fn();
  }).join();
}

class NetlinkCtx : public testing::Test {
 protected:
  void SetUp() override { start(zvtest::NlFamily()); }
  void start(zvtest::NlFamily family) {
    standin = std::make_unique<NlStandin>(family);
    ASSERT_TRUE(standin->ok());
    standin->use();
    callback_log::get() = {};
  }
  command next_command(int ms = 2000) {
    NlStandin::request req;
    if (!standin->wait_request(&req, ms)) return {};
    return parse(req, standin->family().hdrsize);
  }
  std::unique_ptr<NlStandin> standin;
};

TEST_F(NetlinkCtx, FirstContextRegistersTheThreadAndBothAnnounce) {
  on_fresh_thread([&] {
    inaddr local4 = addr("192.168.1.1"), local6 = addr("2001:db8::1");
    pcpc_ctx *v4 = pcpc_create_nl(&local4, 0);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(standin->lookups(), 1u);
    EXPECT_EQ(v4->family, 2);
    EXPECT_EQ(v4->max_lifetime, 600u);
    EXPECT_EQ(text(v4->local_addr), "[192.168.1.1]");
    EXPECT_TRUE(pcpc_ctx_is_kind(v4, PCPC_TRANSPORT_NETLINK));
    EXPECT_EQ(v4->send, nullptr);
    EXPECT_EQ(v4->transport, pcpc_nl_get_thread()->transport);
    EXPECT_EQ(pcpc_nl_get_thread()->family_info[0], standin->family().id);

    command announce = next_command();
    EXPECT_EQ(announce.cmd, 1);
    EXPECT_EQ(announce.version, 1);
    ASSERT_EQ(announce.attrs.size(), 2u);
    EXPECT_EQ(announce.attrs[1], (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(announce.attrs[2], bytes_of(v4->local_addr));

    pcpc_ctx *v6 = pcpc_create_nl(&local6, 77);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(standin->lookups(), 1u);
    EXPECT_EQ(v6->transport, v4->transport);
    EXPECT_EQ(v4->transport->contexts, v4);
    EXPECT_EQ(v4->next, v6);
    EXPECT_EQ(v6->max_lifetime, 77u);
    command second = next_command();
    EXPECT_EQ(second.cmd, 1);
    EXPECT_EQ(second.attrs[2], bytes_of(v6->local_addr));

    pcpc_destroy(v4);
    pcpc_destroy(v6);
  });
}

TEST_F(NetlinkCtx, BothContextsShareOneListAndWalkOnlyTheirOwnItems) {
  on_fresh_thread([&] {
    inaddr local4 = addr("192.168.1.1"), local6 = addr("2001:db8::1");
    pcpc_ctx *v4 = pcpc_create_nl(&local4, 0);
    pcpc_ctx *v6 = pcpc_create_nl(&local6, 0);
    ASSERT_NE(v6, nullptr);
    pcpitem *a = pcpc_map_alloc(v4, 6, nullptr, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
    pcpitem *b = pcpc_map_alloc(v6, 6, nullptr, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
    pcpitem *c = pcpc_map_alloc(v4, 6, nullptr, 2, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
    std::vector<pcpitem *> all;
    for (pcpitem *p = v4->transport->items; p != nullptr; p = p->next) all.push_back(p);
    EXPECT_EQ(all, (std::vector<pcpitem *>{a, b, c}));
    std::vector<pcpitem *> seen;
    pcpc_walk_items(
        v4,
        [](pcpitem *item, void *arg) {
          static_cast<std::vector<pcpitem *> *>(arg)->push_back(item);
          return 0;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<pcpitem *>{a, c}));
    // The finds keep the families apart by the whole address.
    inaddr own4{};
    pcpaddr2inaddr(&v4->local_addr, &own4);
    EXPECT_EQ(pcpc_map_find(v4, 6, &own4, 1, 0), a);
    pcpc_destroy(v4);
    EXPECT_EQ(callback_log::get().count("deleted", a), 1);
    EXPECT_EQ(callback_log::get().count("deleted", c), 1);
    EXPECT_EQ(callback_log::get().count("deleted", b), 0);
    pcpc_destroy(v6);
    EXPECT_EQ(callback_log::get().count("deleted", b), 1);
  });
}

TEST_F(NetlinkCtx, TheTransportOutlivesItsContexts) {
  on_fresh_thread([&] {
    inaddr local = addr("192.168.1.1");
    pcpc_ctx *first = pcpc_create_nl(&local, 0);
    ASSERT_NE(first, nullptr);
    pcpc_transport *transport = first->transport;
    pcpc_destroy(first);
    EXPECT_EQ(pcpc_nl_get_thread()->transport, transport);
    EXPECT_EQ(transport->contexts, nullptr);
    pcpc_ctx *again = pcpc_create_nl(&local, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->transport, transport);
    EXPECT_EQ(standin->lookups(), 1u);
    pcpc_destroy(again);
  });
}

TEST_F(NetlinkCtx, UpdateOfTheLocalAddress) {
  on_fresh_thread([&] {
    inaddr local = addr("192.168.1.1");
    pcpc_ctx *ctx = pcpc_create_nl(&local, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(next_command().cmd, 1);
    EXPECT_EQ(pcpc_update_nl(ctx, &local), 0);
    inaddr v6 = addr("2001:db8::1");
    EXPECT_EQ(pcpc_update_nl(ctx, &v6), 1);
    EXPECT_EQ(pcpc_update_sk(ctx, &local), 1);
    inaddr other = addr("192.168.2.1");
    EXPECT_EQ(pcpc_update_nl(ctx, &other), 0);
    EXPECT_EQ(text(ctx->local_addr), "[192.168.2.1]");
    // Neither update announces anything.
    EXPECT_EQ(next_command(200).cmd, 0);
    pcpc_destroy(ctx);
  });
}

TEST_F(NetlinkCtx, ContextMissingFromTheListIsNotFreed) {
  on_fresh_thread([&] {
    inaddr local = addr("192.168.1.1");
    pcpc_ctx *ctx = pcpc_create_nl(&local, 0);
    ASSERT_NE(ctx, nullptr);
    ctx->transport->contexts = nullptr;
    zvtest::LogCapture log;
    pcpc_destroy(ctx);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"pcpc_destroy_nl: ctx not in list"});
    zv_free(ctx);
  });
}

TEST_F(NetlinkCtx, AllocationFailures) {
  on_fresh_thread([&] {
    inaddr local = addr("192.168.1.1");
    long live = zvrt_alloc_live();
    {
      zvtest::LogCapture log;
      zvrt_alloc_fail_nth(1);  // the transport
      EXPECT_EQ(pcpc_create_nl(&local, 0), nullptr);
      zvrt_alloc_fail_nth(0);
      EXPECT_EQ(log.lines(), std::vector<std::string>{"pcpc_create_nl: malloc() failed"});
      EXPECT_EQ(pcpc_nl_get_thread()->transport, nullptr);
    }
    pcpc_ctx *ctx = pcpc_create_nl(&local, 0);
    ASSERT_NE(ctx, nullptr);
    long with_transport = zvrt_alloc_live();
    {
      zvtest::LogCapture log;
      zvrt_alloc_fail_nth(1);  // the context: the transport exists now
      EXPECT_EQ(pcpc_create_nl(&local, 0), nullptr);
      zvrt_alloc_fail_nth(0);
      EXPECT_EQ(log.lines(), std::vector<std::string>{"pcpc_create_nl: malloc() failed"});
    }
    EXPECT_EQ(zvrt_alloc_live(), with_transport);
    pcpc_destroy(ctx);
    EXPECT_GE(zvrt_alloc_live(), live);
  });
}

struct registration_case {
  const char *name;
  std::function<void(zvtest::NlFamily &)> change;
  const char *message;
};
void PrintTo(const registration_case &c, std::ostream *os) {
  *os << c.name;
}

class NetlinkRegistration : public NetlinkCtx, public testing::WithParamInterface<registration_case> {
 protected:
  void SetUp() override {
    zvtest::NlFamily family;
    GetParam().change(family);
    start(family);
  }
};

TEST_P(NetlinkRegistration, FailedStepIsReportedAndTriedAgainNextTime) {
  on_fresh_thread([&] {
    inaddr local = addr("192.168.1.1");
    zvtest::LogCapture log;
    EXPECT_EQ(pcpc_create_nl(&local, 0), nullptr);
    EXPECT_TRUE(log.has(GetParam().message)) << testing::PrintToString(log.lines());
    EXPECT_EQ(pcpc_nl_get_thread()->transport, nullptr);
    unsigned lookups = standin->lookups();
    EXPECT_EQ(pcpc_create_nl(&local, 0), nullptr);
    EXPECT_EQ(standin->lookups(), lookups + 1);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetlinkRegistration,
    testing::Values(registration_case{"no_family", [](zvtest::NlFamily &f) { f.name = "notpcp"; },
                                      "pcpc_create_nl: genetlink_get_family_info() failed (natcore.ko not loaded ?)"},
                    registration_case{"no_announce_group", [](zvtest::NlFamily &f) { f.groups.clear(); },
                                      "pcpc_create_nl: genetlink_add_membership() failed"}),
    [](const auto &tp) { return std::string(tp.param.name); });

}  // namespace
