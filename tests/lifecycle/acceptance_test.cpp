// End to end against pcpsim's engine over real loopback sockets, with the
// engine running in-process on the same manual clock as the client (the
// epoch check compares the two clocks): two mappings with a 30 s wanted
// lifetime on a server that grants 10 s are renewed in their windows,
// survive a server restart and end with lifetime-0 requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "support/pcpsim/sim_server.h"
#include "udp/udp.h"

namespace lifetest {
namespace {

using Events = std::vector<std::string>;

// Loopback addresses of the servers, one per test (tests run in parallel).
constexpr uint32_t kServerRenewals = 0x7f003d01;  // 127.0.61.1
constexpr uint32_t kServerLifetime = 0x7f003d02;  // 127.0.61.2

using zvtest::serve_until_idle;
using zvtest::SimServer;

// A server that grants exactly `grant` seconds.
std::unique_ptr<SimServer> server_granting(uint32_t host, uint32_t grant) {
  auto server = std::make_unique<SimServer>(csock_addr2str(host, 0));
  server->engine().knobs().min_lifetime = grant;
  server->engine().knobs().max_lifetime = grant;
  return server;
}

int recording_send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len) {
  Harness::current()->on_send(ctx, bytes, len);
  return pcpc_udp_send(ctx, bytes, len);
}

TEST(Acceptance, MappingsLiveThroughRenewalsRestartAndDeletion) {
  Harness h;
  long live_before = zvrt_alloc_live();
  auto owned = server_granting(kServerRenewals, 10);
  SimServer &server = *owned;
  ASSERT_TRUE(server.ok());
  inaddr addr{};
  addr.family = 2;
  addr.a.ip4 = kServerRenewals;
  pcpc_ctx *ctx = pcpc_create_sk(&addr, 600);
  ASSERT_NE(ctx, nullptr);
  ctx->send = recording_send;
  serve_until_idle();  // the ANNOUNCE request at creation gives the first epoch
  EXPECT_EQ(ctx->epoch_known, 1u);
  h.advance_s(1);

  pcpitem *tcp = h.map(ctx, 6, 8080, 30, 0, true);
  pcpitem *udp = h.map(ctx, 17, 5060, 30, 0, true);
  uint32_t t0 = h.now();
  pcpc_item_activate(tcp);
  pcpc_item_activate(udp);
  serve_until_idle();
  for (pcpitem *i : {tcp, udp}) {
    EXPECT_EQ(state_of(i), "active");
    EXPECT_EQ(i->lifetime, 10u);
    EXPECT_EQ(h.take_events(h.track(i).id),
              (Events{"pub allocated", "pub activating", "send 30", "pub active", "cb 0"}));
  }
  EXPECT_EQ(server.engine().mappings().size(), 2u);

  // Renewed at half the granted 10 s (an eighth of 10 s truncates to no
  // spread), each time asking for what is left of the 30 s.
  auto run_until = [&](uint32_t t) {
    while (h.now() < t) {
      h.advance_ms(100);
      server.tick();
      serve_until_idle();
    }
  };
  run_until(t0 + 12);
  for (pcpitem *i : {tcp, udp}) {
    std::vector<Request> sent = h.requests_of(i);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].at_ms / 1000, t0 + 5);
    EXPECT_EQ(sent[1].lifetime, 25u);
    EXPECT_EQ(sent[2].at_ms / 1000, t0 + 10);
    EXPECT_EQ(sent[2].lifetime, 20u);
    EXPECT_EQ(state_of(i), "active");
    EXPECT_EQ(h.take_events(h.track(i).id), (Events{"send 25", "send 20"}));
  }

  // The server restarts and announces it: both items go out again within
  // 5 s of the ANNOUNCE, and the server holds both mappings again.
  uint64_t restart_ms = zvrt_clock_now_ms();
  server.restart();
  serve_until_idle();
  EXPECT_TRUE(server.engine().mappings().empty());
  run_until(h.now() + 5);
  for (pcpitem *i : {tcp, udp}) {
    std::vector<Request> sent = h.requests_of(i);
    ASSERT_GE(sent.size(), 4u);
    EXPECT_GT(sent[3].at_ms, restart_ms);
    EXPECT_LE(sent[3].at_ms, restart_ms + 5000);
    EXPECT_GT(sent[3].lifetime, 0u);
    EXPECT_EQ(state_of(i), "active");
    EXPECT_EQ(h.track(i).deleted_calls, 0);
  }
  EXPECT_EQ(server.engine().mappings().size(), 2u);
  h.take_all_events();

  // Deletion: lifetime-0 requests, the server drops the mappings, and each
  // item ends with ok.
  pcpc_item_delete(tcp);
  pcpc_item_delete(udp);
  serve_until_idle();
  for (int id : {0, 1}) EXPECT_EQ(h.take_events(id), (Events{"send 0", "pub deleting", "del 0"}));
  EXPECT_TRUE(server.engine().mappings().empty());
  EXPECT_EQ(ctx->transport->items, nullptr);
  EXPECT_LT(h.now(), t0 + 30);

  pcpc_destroy(ctx);
  h.expect_all_ended_once();
  EXPECT_EQ(zvrt_csock_count(), 1u);  // the server's socket only
  owned.reset();
  serve_until_idle();
  EXPECT_EQ(zvrt_alloc_live(), live_before) << "allocations not given back";
}

TEST(Acceptance, WantedLifetimeRunsOutAgainstTheServer) {
  Harness h;
  auto owned = server_granting(kServerLifetime, 10);
  SimServer &server = *owned;
  ASSERT_TRUE(server.ok());
  inaddr addr{};
  addr.family = 2;
  addr.a.ip4 = kServerLifetime;
  pcpc_ctx *ctx = pcpc_create_sk(&addr, 600);
  ASSERT_NE(ctx, nullptr);
  ctx->send = recording_send;
  serve_until_idle();
  pcpitem *item = h.map(ctx, 17, 5060, 30, 0, true);
  uint32_t t0 = h.now();
  pcpc_item_activate(item);
  serve_until_idle();
  // The item is freed when its lifetime ends: its requests are found by a
  // record of it made while it lives.
  const pcpitem seen = *item;
  while (h.track(item).item && h.now() < t0 + 60) {
    h.advance_ms(100);
    server.tick();
    serve_until_idle();
  }
  EXPECT_EQ(h.track(item).deleted_result, PCPRESULT_LIFETIME_EXCEEDED);
  EXPECT_EQ(h.now(), t0 + 30);
  for (const Request &r : h.requests_of(&seen)) EXPECT_GT(r.lifetime, 0u) << "deactivation sent";
  pcpc_destroy(ctx);
}

}  // namespace
}  // namespace lifetest
