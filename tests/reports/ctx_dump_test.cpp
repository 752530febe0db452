// The report of a context with all its items.
#include <memory>
#include <thread>

#include "netlink/nl.h"
#include "platform_svc/nlstandin.h"
#include "reports/reports_support.h"

namespace {

using namespace zvreports;

class CtxDump : public ContextTest {
 protected:
  // "[address] :port" of the context's own endpoint.
  static std::string endpoint(const pcpc_ctx *ctx) {
    return text(ctx->local_addr) + " :" + std::to_string(ntohs(ctx->local_port));
  }
};

TEST_F(CtxDump, Ipv4ContextWithItemsInListOrder) {
  ASSERT_NE(v4->local_port, 0) << "the client socket is bound";
  EXPECT_EQ(text(v4->local_addr), "[127.0.0.1]");
  pcpitem *a = map("10.0.0.2", 5000);
  pcpitem *b = peer("10.0.0.3", 4000, "192.0.2.9", 443);
  pcpitem *c = map("10.0.0.4", 6000, 6);
  ASSERT_TRUE(a && b && c);
  pcpitem *v6item = map("2001:db8::2", 443);
  ASSERT_NE(v6item, nullptr);
  std::string expected = "CTX AF_INET max_lifetime 600 " + endpoint(v4) + "\n\n" + show(a) + show(b) + show(c) + "\n";
  EXPECT_EQ(dump(v4), expected);
  EXPECT_EQ(dump(v6), "CTX AF_INET6 max_lifetime 600 " + endpoint(v6) + "\n\n" + show(v6item) + "\n");
}

TEST_F(CtxDump, Ipv6ContextInProxyMode) {
  ASSERT_EQ(pcpc_set_proxy_mode(v6), 0);
  std::string head = "CTX AF_INET6 max_lifetime 600 " + endpoint(v6) + " proxy\n\n";
  EXPECT_EQ(dump(v6), head + "\n");
  pcpitem *item = map("2001:db8::2", 443);
  ASSERT_NE(item, nullptr);
  std::string text = dump(v6);
  EXPECT_EQ(text, head + show(item) + "\n");
  EXPECT_NE(text.find(", expire off\n"), std::string::npos) << text;
}

TEST_F(CtxDump, MaximumLifetimeOfTheContext) {
  inaddr server = addr(test_loopback().c_str());
  pcpc_ctx *ctx = pcpc_create_sk(&server, 7200);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(dump(ctx), "CTX AF_INET max_lifetime 7200 " + endpoint(ctx) + "\n\n\n");
  pcpc_destroy(ctx);
}

// Netlink contexts of both families share one item list; each report
// shows only its own items. The contexts have no port of their own.
TEST(CtxDumpNetlink, EachContextShowsItsOwnItems) {
  zvtest::NlStandin standin{zvtest::NlFamily()};
  ASSERT_TRUE(standin.ok());
  standin.use();
  std::thread([&] {
    zvrt_clock_set_manual(1);
    inaddr local4 = addr("192.168.1.1"), local6 = addr("2001:db8::1");
    pcpc_ctx *v4 = pcpc_create_nl(&local4, 0);
    pcpc_ctx *v6 = pcpc_create_nl(&local6, 900);
    ASSERT_TRUE(v4 && v6);
    inaddr in4 = addr("192.168.1.20"), in6 = addr("2001:db8::20");
    pcpitem *a = pcpc_map_alloc(v4, 17, &in4, 5000, nullptr, 0, 3600, 0, status_cb, changed_cb, deleted_cb);
    pcpitem *b = pcpc_map_alloc(v6, 6, &in6, 443, nullptr, 0, 3600, 0, status_cb, changed_cb, deleted_cb);
    pcpitem *c = pcpc_map_alloc(v4, 6, &in4, 80, nullptr, 0, 3600, 0, status_cb, changed_cb, deleted_cb);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(dump(v4), "CTX AF_INET max_lifetime 600 [192.168.1.1] :0\n\n" + show(a) + show(c) + "\n");
    EXPECT_EQ(dump(v6), "CTX AF_INET6 max_lifetime 900 [2001:db8::1] :0\n\n" + show(b) + "\n");
    pcpc_destroy(v4);
    pcpc_destroy(v6);
    zvrt_clock_advance(0);
    pcpc_nl_thread_free(pcpc_nl_get_thread());
  }).join();
}

}  // namespace
