// What happens to a thread's contexts and items when the thread ends: the
// library state goes first (its contexts end their items), the netlink
// transport after it.
#include <thread>

#include "items/items_support.h"
#include "netlink/nl.h"

namespace {

using namespace zvitems;

// A netlink context of the thread without a kernel behind it: the
// transport record and the context as pcpc_create_nl leaves them.
pcpc_ctx *netlink_context_without_kernel(int family, const char *local) {
  pcpc_nl_thread *nl = pcpc_nl_get_thread();
  if (nl->transport == nullptr) {
    nl->transport = static_cast<pcpc_transport *>(zv_calloc(1, sizeof(pcpc_transport)));
    nl->transport->ops = &pcpc_nl_ops;
  }
  auto *ctx = static_cast<pcpc_ctx *>(zv_calloc(1, sizeof(pcpc_ctx)));
  ctx->family = family;
  ctx->max_lifetime = 600;
  inaddr a = addr(local);
  inaddr2pcpaddr(family, &a, &ctx->local_addr);
  ctx->transport = nl->transport;
  pcpc_ctx **tail = &nl->transport->contexts;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = ctx;
  return ctx;
}

TEST(ThreadEnd, ContextsEndTheirItemsWhileTheNetlinkTransportLives) {
  callback_log::get() = {};
  std::vector<pcpitem *> items;
  std::thread([&] {
    libpcp_state *st = libpcp_get_state();
    st->ctx_v4 = netlink_context_without_kernel(2, "192.168.1.1");
    st->ctx_v6 = netlink_context_without_kernel(10, "2001:db8::1");
    // Both share one list: their items interleave.
    for (uint16_t p = 1; p <= 2; ++p) {
      items.push_back(pcpc_map_alloc(st->ctx_v4, 6, nullptr, p, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb));
      items.push_back(pcpc_map_alloc(st->ctx_v6, 6, nullptr, p, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb));
    }
    ASSERT_EQ(st->ctx_v4->transport, st->ctx_v6->transport);
  }).join();
  ASSERT_EQ(items.size(), 4u);
  for (pcpitem *item : items) EXPECT_EQ(callback_log::get().count("deleted", item), 1);
  for (const auto &c : callback_log::get().calls) EXPECT_EQ(c.result, PCPRESULT_SHUTDOWN);
}

TEST(ThreadEnd, ItemsLeftOnTheNetlinkTransportAreReleasedSilently) {
  callback_log::get() = {};
  pcpc_ctx *outside = nullptr;
  long live_after = -1;
  std::thread([&] {
    long live = zvrt_alloc_live();
    // A context the frame does not know: nothing destroys it at thread end.
    outside = netlink_context_without_kernel(2, "192.168.1.1");
    for (uint16_t p = 1; p <= 3; ++p)
      pcpc_map_alloc(outside, 6, nullptr, p, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
    pcpc_nl_thread_free(pcpc_nl_get_thread());
    live_after = zvrt_alloc_live() - live;
  }).join();
  EXPECT_TRUE(callback_log::get().calls.empty());
  // Only the context record stays (items and transport are gone).
  EXPECT_EQ(live_after, 1);
  zv_free(outside);
}

TEST(ThreadEnd, SocketContextsOfTheThreadEndWithIt) {
  callback_log::get() = {};
  pcpitem *item = nullptr;
  inaddr server = addr(test_loopback().c_str());
  std::thread([&] {
    libpcp_state *st = libpcp_get_state();
    st->ctx_v4 = pcpc_create_sk(&server, 0);
    ASSERT_NE(st->ctx_v4, nullptr);
    item = pcpc_map_alloc(st->ctx_v4, 6, nullptr, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  }).join();
  EXPECT_EQ(callback_log::get().count("deleted", item), 1);
}

}  // namespace
