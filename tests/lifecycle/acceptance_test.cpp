// End to end against pcpsim's engine over real loopback sockets, with the
// engine running in-process on the same manual clock as the client (the
// epoch check compares the two clocks): two mappings with a 30 s wanted
// lifetime on a server that grants 10 s are renewed in their windows,
// survive a server restart and end with lifetime-0 requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine.h"
#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "udp/udp.h"

namespace lifetest {
namespace {

using Events = std::vector<std::string>;

// Loopback addresses of the servers, one per test (tests run in parallel).
constexpr uint32_t kServerRenewals = 0x7f003d01;  // 127.0.61.1
constexpr uint32_t kServerLifetime = 0x7f003d02;  // 127.0.61.2

pcpsim::Endpoint endpoint_of(const csock_sockaddr *sa) {
  pcpsim::Endpoint e;
  inaddr a{};
  uint16_t port = 0;
  csock_sockaddr_get(sa, &a, &port);
  pcpaddr p{};
  inaddr2pcpaddr(a.family, &a, &p);
  std::memcpy(e.addr.data(), p.b, 16);
  e.port = port;
  return e;
}

class SimServer {
 public:
  SimServer(uint32_t host, uint32_t grant) : engine_(pcpsim::Config{}, now()) {
    engine_.knobs().min_lifetime = grant;
    engine_.knobs().max_lifetime = grant;
    engine_.knobs().multicast_announce = false;  // loopback: unicast only
    inaddr a{};
    a.family = 2;
    a.a.ip4 = host;
    csock_sockaddr sa;
    std::memset(&sa, 0, sizeof sa);
    csock_sockaddr_set_inaddr(&sa, &a, PCPC_SERVER_PORT);
    local_ = endpoint_of(&sa);
    sock_ = csock_dgramserver(&sa, 2048, 0, on_receive, on_free, nullptr, this);
  }
  ~SimServer() {
    if (sock_) csock_fastclose(sock_);
  }
  bool ok() const { return sock_ != nullptr; }
  pcpsim::Engine &engine() { return engine_; }

  static pcpsim::Time now() { return pcpsim::Time::from_ms(zvrt_clock_now_ms()); }

  void send(pcpsim::Output &&out) {
    for (pcpsim::Datagram &d : out.sends) {
      if (d.to.port == 0) continue;
      csock_sockaddr to;
      std::memset(&to, 0, sizeof to);
      pcpaddr p;
      std::memcpy(p.b, d.to.addr.data(), 16);
      inaddr a{};
      pcpaddr2inaddr(&p, &a);
      csock_sockaddr_set_inaddr(&to, &a, d.to.port);
      void *copy = std::malloc(d.bytes.size());
      std::memcpy(copy, d.bytes.data(), d.bytes.size());
      csock_send_datagram(sock_, &to, copy, d.bytes.size());
    }
  }
  void restart() { send(engine_.restart(now())); }
  void tick() { send(engine_.tick(now())); }

 private:
  static void on_receive(csock *, void *arg, csock_sockaddr *from, const uint8_t *buf, size_t len) {
    auto *self = static_cast<SimServer *>(arg);
    self->send(self->engine_.receive({buf, len}, endpoint_of(from), self->local_, now()));
  }
  static void on_free(csock *, void *, const csock_sockaddr *, void *buf, size_t) { std::free(buf); }

  pcpsim::Engine engine_;
  pcpsim::Endpoint local_;
  csock *sock_ = nullptr;
};

int recording_send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len) {
  Harness::current()->on_send(ctx, bytes, len);
  return pcpc_udp_send(ctx, bytes, len);
}

// Serves the sockets until nothing more happens (loopback is quick).
void pump() {
  for (int idle = 0; idle < 3;) idle = zvrt_loop_wait(2) > 0 ? 0 : idle + 1;
}

TEST(Acceptance, MappingsLiveThroughRenewalsRestartAndDeletion) {
  Harness h;
  long live_before = zvrt_alloc_live();
  auto owned = std::make_unique<SimServer>(kServerRenewals, 10);
  SimServer &server = *owned;
  ASSERT_TRUE(server.ok());
  inaddr addr{};
  addr.family = 2;
  addr.a.ip4 = kServerRenewals;
  pcpc_ctx *ctx = pcpc_create_sk(&addr, 600);
  ASSERT_NE(ctx, nullptr);
  ctx->send = recording_send;
  pump();  // the ANNOUNCE request at creation gives the first epoch
  EXPECT_EQ(ctx->epoch_known, 1u);
  h.advance_s(1);

  pcpitem *tcp = h.map(ctx, 6, 8080, 30, 0, true);
  pcpitem *udp = h.map(ctx, 17, 5060, 30, 0, true);
  uint32_t t0 = h.now();
  pcpc_item_activate(tcp);
  pcpc_item_activate(udp);
  pump();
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
      pump();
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
  pump();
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
  pump();
  for (int id : {0, 1}) EXPECT_EQ(h.take_events(id), (Events{"send 0", "pub deleting", "del 0"}));
  EXPECT_TRUE(server.engine().mappings().empty());
  EXPECT_EQ(ctx->transport->items, nullptr);
  EXPECT_LT(h.now(), t0 + 30);

  pcpc_destroy(ctx);
  h.expect_all_ended_once();
  EXPECT_EQ(zvrt_csock_count(), 1u);  // the server's socket only
  owned.reset();
  pump();
  EXPECT_EQ(zvrt_alloc_live(), live_before) << "allocations not given back";
}

TEST(Acceptance, WantedLifetimeRunsOutAgainstTheServer) {
  Harness h;
  SimServer server(kServerLifetime, 10);
  ASSERT_TRUE(server.ok());
  inaddr addr{};
  addr.family = 2;
  addr.a.ip4 = kServerLifetime;
  pcpc_ctx *ctx = pcpc_create_sk(&addr, 600);
  ASSERT_NE(ctx, nullptr);
  ctx->send = recording_send;
  pump();
  pcpitem *item = h.map(ctx, 17, 5060, 30, 0, true);
  uint32_t t0 = h.now();
  pcpc_item_activate(item);
  pump();
  while (h.track(item).item && h.now() < t0 + 60) {
    h.advance_ms(100);
    server.tick();
    pump();
  }
  EXPECT_EQ(h.track(item).deleted_result, PCPRESULT_LIFETIME_EXCEEDED);
  EXPECT_EQ(h.now(), t0 + 30);
  for (const Request &r : h.requests_of(item)) EXPECT_GT(r.lifetime, 0u) << "deactivation sent";
  pcpc_destroy(ctx);
}

}  // namespace
}  // namespace lifetest
