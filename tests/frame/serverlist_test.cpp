// Reading the server list into the thread's contexts.
#include <arpa/inet.h>

#include "ctx/ctx.h"
#include "frame/frame_support.h"
#include "platform_svc/nlstandin.h"
#include "serverlist/serverlist.h"
#include "support/zvtest.h"

namespace {

using namespace zvframe;

std::string server_of(const pcpc_ctx *ctx) {
  inaddr a{};
  uint16_t port = 0;
  csock_sockaddr_get(&ctx->transport->server_sa, &a, &port);
  return std::string(csock_inaddr2str(&a, 0)) + ":" + std::to_string(port);
}

struct list_case {
  const char *name;
  const char *file;  // "$S" stands for the test's loopback address
  int result;
  const char *v4;  // expected server of ctx_v4, null: none
  const char *v6;
  std::vector<std::string> messages;  // that must be logged
  std::vector<std::string> absent;    // that must not be logged
};
void PrintTo(const list_case &c, std::ostream *os) {
  *os << c.name;
}

std::string fill(std::string text, const std::string &server) {
  for (size_t p; (p = text.find("$S")) != std::string::npos;) text.replace(p, 2, server);
  return text;
}

class ServerList : public FrameTest, public testing::WithParamInterface<list_case> {};

TEST_P(ServerList, Load) {
  const auto &c = GetParam();
  write_serverlist(fill(c.file, server));
  zvtest::LogCapture log;
  EXPECT_EQ(libpcp_init(0), c.result);
  if (c.v4 != nullptr) {
    ASSERT_NE(st->ctx_v4, nullptr);
    EXPECT_EQ(server_of(st->ctx_v4), fill(c.v4, server));
    EXPECT_TRUE(pcpc_ctx_is_kind(st->ctx_v4, PCPC_TRANSPORT_SOCKET));
  } else {
    EXPECT_EQ(st->ctx_v4, nullptr);
  }
  if (c.v6 != nullptr) {
    ASSERT_NE(st->ctx_v6, nullptr);
    EXPECT_EQ(server_of(st->ctx_v6), c.v6);
  } else {
    EXPECT_EQ(st->ctx_v6, nullptr);
  }
  for (const auto &m : c.messages) EXPECT_TRUE(log.has(m)) << m << " in " << testing::PrintToString(log.lines());
  for (const auto &m : c.absent) EXPECT_FALSE(log.contains(m)) << m;
  EXPECT_EQ(libpcp_init_called(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerList,
    testing::Values(list_case{"socket_v4", "$S\n", 0, "$S:5351", nullptr, {}, {"no pcpserver found"}},
                    list_case{"both", "$S\n::1\n", 0, "$S:5351", "::1:5351", {}, {}},
                    list_case{"further_words_ignored", "$S\tsome more words\n", 0, "$S:5351", nullptr, {}, {}},
                    list_case{"first_line_of_a_family_counts",
                              "$S\nnetlink 10.0.0.1\n127.0.0.9\n",
                              0,
                              "$S:5351",
                              nullptr,
                              {},
                              {"pcpc_create_nl"}},
                    list_case{"failed_line_does_not_count", "netlink 10.0.0.1\n$S\n", 0, "$S:5351", nullptr, {}, {}},
                    list_case{"netlink_without_address",
                              "netlink\n",
                              -1,
                              nullptr,
                              nullptr,
                              {"libpcp_init: /var/tmp/pcpserver:1 format error"},
                              {"no pcpserver found"}},
                    list_case{"keyword_is_case_sensitive",
                              "Netlink 10.0.0.1\n",
                              -1,
                              nullptr,
                              nullptr,
                              {"libpcp_init: /var/tmp/pcpserver:1 format error"},
                              {}},
                    list_case{"malformed_second_line_keeps_the_first",
                              "$S\nnot-an-address\n::1\n",
                              -1,
                              "$S:5351",
                              nullptr,
                              {"libpcp_init: /var/tmp/pcpserver:2 format error"},
                              {}},
                    list_case{"only_ipv6", "  ::1  \n", 0, nullptr, "::1:5351", {}, {}}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(FrameTest, AFamilyThatLeavesTheListLosesItsContext) {
  write_serverlist(server + "\n::1\n");
  ASSERT_EQ(libpcp_init(0), 0);
  pcpitem *item = pcpc_map_alloc(st->ctx_v4, 6, nullptr, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->ctx, st->ctx_v4);
  write_serverlist("::1\n");
  libpcp_reload_serverlist();
  EXPECT_EQ(st->ctx_v4, nullptr);
  EXPECT_NE(st->ctx_v6, nullptr);
  EXPECT_EQ(callback_log::get().count("deleted", item), 1);
  EXPECT_EQ(callback_log::get().calls.back().result, PCPRESULT_SHUTDOWN);
  // The file gone: no context at all.
  unlink("/var/tmp/pcpserver");
  zvtest::LogCapture log;
  libpcp_reload_serverlist();
  EXPECT_EQ(st->ctx_v6, nullptr);
  EXPECT_TRUE(log.has("pcpc_create_ctx: no pcpserver found"));
}

TEST_F(FrameTest, AMalformedLineStopsBeforeTheMissingFamiliesAreRemoved) {
  write_serverlist(server + "\n::1\n");
  ASSERT_EQ(libpcp_init(0), 0);
  pcpc_ctx *v6 = st->ctx_v6;
  write_serverlist(server + "\nnetlink\n");
  libpcp_reload_serverlist();
  EXPECT_EQ(st->ctx_v6, v6);
}

TEST_F(FrameTest, NetlinkLinesGiveNetlinkContexts) {
  zvtest::NlStandin kernel;
  ASSERT_TRUE(kernel.ok());
  kernel.use();
  write_serverlist("netlink 2001:db8::1\n::1\nnetlink 192.168.1.1\n");
  ASSERT_EQ(libpcp_init(0), 0);
  ASSERT_NE(st->ctx_v6, nullptr);
  ASSERT_NE(st->ctx_v4, nullptr);
  EXPECT_TRUE(pcpc_ctx_is_kind(st->ctx_v6, PCPC_TRANSPORT_NETLINK));
  EXPECT_TRUE(pcpc_ctx_is_kind(st->ctx_v4, PCPC_TRANSPORT_NETLINK));
  EXPECT_EQ(st->ctx_v4->transport, st->ctx_v6->transport);
  EXPECT_EQ(text(st->ctx_v6->local_addr), "[2001:db8::1]");
  inaddr local{};
  EXPECT_EQ(libpcp_get_local_address(2, &local), 0);
  EXPECT_STREQ(csock_inaddr2str(&local, 0), "192.168.1.1");
}

}  // namespace
