// The library's debug categories become known to the platform once.
#include <thread>

#include "reports/debug.h"
#include "reports/reports_support.h"

namespace {

const char *const categories[] = {"pcp", "pcptrace", "pcptimer", "pcpfilter", "pcpannounce", "pcperrorcheck"};

// The platform numbers categories in the order they become known: the six
// are registered in their order, and later registrations (from several
// threads at once) add nothing.
TEST(DebugCategories, RegisteredOnceInOrder) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { pcpc_debug_register(); });
  for (auto &t : threads) t.join();
  pcpc_debug_register();
  int first = debug_gethandle("pcp");
  ASSERT_GE(first, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(debug_gethandle(categories[i]), first + i) << categories[i];
  EXPECT_EQ(debug_gethandle("reports-test-probe"), first + 6);
}

TEST(DebugCategories, ContextCreationRegistersThem) {
  zvrt_clock_set_manual(1);
  inaddr server = zvitems::addr("127.0.0.1");
  pcpc_ctx *ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  int first = debug_gethandle("pcp");
  EXPECT_EQ(debug_gethandle("pcperrorcheck"), first + 5);
  EXPECT_EQ(debug_gethandle("reports-test-probe"), first + 6);
  pcpc_destroy(ctx);
  zvrt_clock_advance(0);
}

}  // namespace
