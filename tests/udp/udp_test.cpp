// The UDP transport over real loopback sockets: the two sockets of a
// context, sending, answers and server requests, the source check, socket
// errors and closes, and the reopening of a failed client socket on the
// manual clock. Each test has its own server address 127.0.51.x.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "items/item.h"
#include "support/zvtest.h"
#include "udp/udp.h"
#include "wire/codec.h"
#include "wire/support/udp_peer.h"
#include "wire/support/wire_support.h"

#ifdef ZV_HAVE_PCPSIM
#include "support/pcpsim/sim_server.h"
#endif

namespace {

using zvwire::Answer;
using zvwire::answer_for;
using zvwire::Bytes;
using zvwire::hex;

// Runs the UDP transport over loopback for the tests below. start() binds a peer at the server's
// address, creates the context and takes the ANNOUNCE of the creation off the peer, so the first
// datagram a test receives is one it caused itself. From there a test goes over the wire with
// server->recv(), server->send() and a run of the event loop, or hands a datagram with a chosen
// source straight to the receive callbacks. TearDown() destroys the context the test left in ctx.
class UdpSocket : public ::testing::Test {
 protected:
  // A context towards addr, with the server socket there first.
  void start(const std::string &addr, bool with_server = true) {
    server_addr = addr;
    // Bound before the context exists: the creation sends its ANNOUNCE at once, and without a
    // listener it would draw a port unreachable error.
    if (with_server) server = std::make_unique<zvwire::UdpPeer>(addr);
    inaddr s = zvwire::in(addr.c_str());
    ctx = pcpc_create_sk(&s, 0);
    ASSERT_NE(ctx, nullptr);
    if (server) {
      std::optional<Bytes> announce = server->recv();
      ASSERT_TRUE(announce.has_value()) << "the ANNOUNCE request of the creation";
      announce_request = *announce;
    }
  }
  void TearDown() override {
    if (!ctx) return;
    // The callbacks' counters lived in the test body.
    pcpc_walk_items(
        ctx,
        [](pcpitem *item, void *) {
          pcpc_item_set_userdata(item, nullptr);
          return 0;
        },
        nullptr);
    pcpc_destroy(ctx);
  }
  // Makes a TCP MAP item with a lifetime of 3600 s and does not activate it; the test does that
  // when it is ready for the request. The counters in calls are written by the callbacks, so they
  // must live as long as the item can call back.
  pcpitem *map(zvwire::Calls *calls, uint16_t port = 8080, uint8_t nonce_base = 0) {
    pcpitem *item = pcpc_map_alloc(ctx, 6, nullptr, port, nullptr, 0, 3600, 0, zvwire::status_cb, zvwire::changed_cb,
                                   zvwire::deleted_cb);
    EXPECT_NE(item, nullptr);
    pcpc_item_set_userdata(item, calls);
    zvwire::set_nonce_bytes(item, nonce_base);
    return item;
  }
  // The client socket's address as the server sees it.
  sockaddr_storage client_sa() const {
    sockaddr_storage sa{};
    auto *s4 = reinterpret_cast<sockaddr_in *>(&sa);
    s4->sin_family = AF_INET;
    // Copied without htons(): local_port is in network byte order already.
    s4->sin_port = ctx->local_port;
    // local_addr holds an IPv4 address in its 16 byte mapped form, so the four address bytes are
    // 12 to 15.
    std::memcpy(&s4->sin_addr, ctx->local_addr.b + 12, 4);
    return sa;
  }
  csock_sockaddr from(const char *addr, uint16_t port = 5351) {
    csock_sockaddr sa{};
    inaddr a = zvwire::in(addr);
    csock_sockaddr_set_inaddr(&sa, &a, port);
    return sa;
  }

  std::string server_addr;
  std::unique_ptr<zvwire::UdpPeer> server;
  pcpc_ctx *ctx = nullptr;
  Bytes announce_request;
};

TEST_F(UdpSocket, CreationOpensBothSocketsAndSendsAnnounce) {
  start("127.0.51.1");
  const sockaddr_in &src = reinterpret_cast<const sockaddr_in &>(server->last_from());
  // The context's own address and port are those of its client socket.
  EXPECT_EQ(0, std::memcmp(ctx->local_addr.b + 12, &src.sin_addr, 4));
  EXPECT_EQ(ctx->local_port, src.sin_port);
  // An ANNOUNCE request is the bare 24 byte header: version 2, opcode 0, lifetime 0 and the
  // client's address in mapped form. The 20 bytes here end with the ffff of the mapping; the next
  // line adds the four of the IPv4 address.
  Bytes expected = hex("02 00 0000 | 00000000 | 00000000 00000000 0000ffff");
  expected.insert(expected.end(), ctx->local_addr.b + 12, ctx->local_addr.b + 16);
  EXPECT_EQ(announce_request, expected);
  ASSERT_NE(ctx->transport->mcast_sock, nullptr);
  csock_sockaddr bound{};
  ASSERT_EQ(csock_get_sockaddr(ctx->transport->mcast_sock, &bound), 0);
  inaddr a{};
  uint16_t port = 0;
  ASSERT_EQ(csock_sockaddr_get(&bound, &a, &port), 0);
  EXPECT_EQ(port, PCPC_ANNOUNCE_PORT);
  EXPECT_TRUE(csock_inaddr_is_any(&a)) << "bound to the any address, so the group reaches it";
}

TEST_F(UdpSocket, SendCopiesOnceAndGivesTheCopyBack) {
  start("127.0.51.2");
  const Bytes msg = hex("02 01 0000 00000e10");
  const long live = zvrt_alloc_live();
  EXPECT_EQ(pcpc_udp_send(ctx, msg.data(), msg.size()), 0);
  std::optional<Bytes> got = server->recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, msg);
  // Memory of the send may be given back only when the loop runs, so the count gets a limited time
  // to return to its start value.
  zvwire::run_until([&] { return zvrt_alloc_live() == live; }, 500);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

// A request that the socket takes at once is sent from the caller's bytes:
// the send path needs no memory (only a datagram that has to wait for the
// socket is copied).
TEST_F(UdpSocket, SendNeedsNoMemory) {
  start("127.0.51.3");
  const Bytes msg = hex("02 01 0000 00000e10");
  // Fails the allocations of this one call. The result is kept and checked after the switch is off
  // again, since recv() and the checks allocate too.
  zvrt_alloc_fail_all(1);
  const int sent = pcpc_udp_send(ctx, msg.data(), msg.size());
  zvrt_alloc_fail_all(0);
  EXPECT_EQ(sent, 0);
  std::optional<Bytes> got = server->recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, msg);
}

TEST_F(UdpSocket, MapRoundTrip) {
  start("127.0.51.4");
  // Sent before the activation, so that the epoch is known by the time the MAP request is read.
  server->send(zvwire::announce_answer(50));
  zvwire::Calls calls;
  pcpitem *item = map(&calls);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  std::optional<Bytes> request = server->recv();
  ASSERT_TRUE(request.has_value());
  // 24 bytes of header and 36 of MAP data: nonce 12, protocol and reserved 4, ports 4, external
  // address 16.
  ASSERT_EQ(request->size(), 60u);
  EXPECT_EQ(ctx->epoch_known, 1u) << "the ANNOUNCE answer came first";
  Answer a;
  // The same epoch as in the ANNOUNCE answer; a jump could be read as a restart of the server.
  a.epoch = 50;
  server->send(answer_for(*request, a));
  ASSERT_TRUE(zvwire::run_until([&] { return item->state == PCPC_STATE_ACTIVE; }));
  EXPECT_EQ(item->eport, htons(40000));
  EXPECT_EQ(calls.status, 1);
}

TEST_F(UdpSocket, PeerRoundTrip) {
  start("127.0.51.5");
  zvwire::Calls calls;
  inaddr remote = zvwire::in("198.51.100.20");
  pcpitem *item = pcpc_peer_alloc(ctx, 17, nullptr, 5060, nullptr, 0, &remote, 5061, 3600, 0, zvwire::status_cb,
                                  zvwire::changed_cb, zvwire::deleted_cb);
  ASSERT_NE(item, nullptr);
  pcpc_item_set_userdata(item, &calls);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  std::optional<Bytes> request = server->recv();
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ(request->size(), 80u);
  Answer a;
  a.eaddr = zvwire::mapped(203, 0, 113, 50);
  server->send(answer_for(*request, a));
  ASSERT_TRUE(zvwire::run_until([&] { return item->state == PCPC_STATE_ACTIVE; }));
  EXPECT_TRUE(std::memcmp(item->eaddr.b, a.eaddr.b, 16) == 0);
}

TEST_F(UdpSocket, AnnounceRoundTrip) {
  start("127.0.51.6");
  server->send(zvwire::announce_answer(1234));
  ASSERT_TRUE(zvwire::run_until([&] { return ctx->epoch_known != 0; }));
  EXPECT_EQ(ctx->server_epoch, 1234u);
}

TEST_F(UdpSocket, RequestOfTheServerComesBackWithUnsuppOpcode) {
  start("127.0.51.7");
  Bytes request = hex("02 01 0000 | 00000e10 | 00000000 00000000 0000ffff 7f000001 |");
  // Filler behind the header makes a message of MAP length; since the whole message is compared
  // below, it must come back byte for byte.
  request.resize(60, 0x5a);
  request[3] = 0x00;
  server->send_to(request, client_sa());
  std::optional<Bytes> echo = server->recv();
  ASSERT_TRUE(echo.has_value());
  Bytes expected = request;
  // Just two bytes may differ: the response bit turns opcode 01 into 81, and the result code
  // becomes 4, UNSUPP_OPCODE.
  expected[1] |= 0x80;
  expected[3] = 4;
  EXPECT_EQ(*echo, expected);
}

// The client trusts only datagrams from its server's address.
// The client socket's answers are gathered only while a burst keeps at
// least 256 requests in flight: a lone request's answer is read at once.
TEST_F(UdpSocket, AnswersAreGatheredOnlyDuringABurst) {
  start("127.0.51.26");
  const struct {
    uint32_t in_flight;
    unsigned ms;
  } cases[] = {{0, 0}, {1, 0}, {255, 0}, {256, 1}, {512, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in_flight);
    // Set by hand, so no request has to be sent. The limit is inclusive: 255 in flight give 0 ms,
    // 256 give 1 ms.
    ctx->transport->in_flight = c.in_flight;
    EXPECT_EQ(pcpc_dgramgather(ctx->transport->client_sock, ctx, 3), c.ms);
  }
  ctx->transport->in_flight = 0;
}

TEST_F(UdpSocket, DatagramsFromAnotherAddressAreDropped) {
  start("127.0.51.8");
  zvwire::Calls calls;
  pcpitem *item = map(&calls);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  std::optional<Bytes> request = server->recv();
  ASSERT_TRUE(request.has_value());
  const Bytes answer = answer_for(*request, Answer{});
  csock_sockaddr other = from("127.0.51.9");
  // The answer fits the waiting item in each field, so the source address is the one reason for
  // dropping it. A callback call with a null socket and a made-up source spares the test a second
  // bound peer.
  pcpc_dgramrcv(nullptr, ctx, &other, answer.data(), answer.size());
  const Bytes announce = zvwire::announce_answer(9);
  pcpc_mcastrcv(nullptr, ctx, &other, announce.data(), announce.size());
  pcpc_dgramrcv(nullptr, ctx, nullptr, answer.data(), answer.size());
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVATING));
  EXPECT_EQ(ctx->epoch_known, 0u);
  // A server request from elsewhere is not answered either.
  pcpc_dgramrcv(nullptr, ctx, &other, request->data(), request->size());
  EXPECT_TRUE(server->drain().empty());

  // The server's address in IPv4-mapped form is the server's address.
  csock_sockaddr mapped{};
  inaddr m = zvwire::in(("::ffff:" + server_addr).c_str());
  csock_sockaddr_set_inaddr(&mapped, &m, 5351);
  pcpc_mcastrcv(nullptr, ctx, &mapped, announce.data(), announce.size());
  EXPECT_EQ(ctx->server_epoch, 9u);
  // The same bytes that were dropped above now complete the item, which shows that the earlier
  // drop left it waiting and unharmed.
  pcpc_dgramrcv(nullptr, ctx, &mapped, answer.data(), answer.size());
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVE));
}

TEST_F(UdpSocket, MulticastSocketTakesOnlyAnnounceAnswers) {
  start("127.0.51.10");
  zvwire::Calls calls;
  pcpitem *item = map(&calls);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  std::optional<Bytes> request = server->recv();
  ASSERT_TRUE(request.has_value());
  csock_sockaddr srv = from(server_addr.c_str());
  const Bytes answer = answer_for(*request, Answer{});
  pcpc_mcastrcv(nullptr, ctx, &srv, answer.data(), answer.size());
  // Through the client socket this request would be answered with UNSUPP_OPCODE.
  pcpc_mcastrcv(nullptr, ctx, &srv, request->data(), request->size());
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ACTIVATING));
  EXPECT_TRUE(server->drain().empty()) << "no UNSUPP_OPCODE answer from the multicast socket";
}

// A socket error (here ICMP port unreachable: nobody listens on the
// server's port) sends the items through the network error steps.
TEST_F(UdpSocket, SocketErrorPutsWaitingItemsIntoErrorcheck) {
  start("127.0.51.11", false);
  zvwire::Calls calls;
  pcpitem *item = map(&calls);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  ASSERT_TRUE(zvwire::run_until([&] { return item->state == PCPC_STATE_ERRORCHECK; }));
  EXPECT_EQ(calls.last_status, PCPRESULT_NO_ANSWER);
  EXPECT_NE(ctx->transport->client_sock, nullptr) << "the socket stays open";
}

TEST_F(UdpSocket, OrderlyCloseEndsTheItems) {
  start("127.0.51.12");
  zvwire::Calls calls;
  // Not activated: an orderly close ends an item even if it has sent nothing. The pointer is not
  // kept, as the item is gone after the close.
  map(&calls);
  // The close callback runs inside this call, so the results can be checked without a run of the
  // loop.
  csock_close(ctx->transport->client_sock, CSOCK_REASON_CLOSED);
  EXPECT_EQ(ctx->transport->client_sock, nullptr);
  EXPECT_EQ(calls.deleted, 1);
  EXPECT_EQ(calls.last_deleted, PCPRESULT_SHUTDOWN);
  // CLOSED does not start the reopen timer, unlike the error reasons in the UdpReopen tests, so
  // sends go on failing with -1.
  EXPECT_FALSE(ctransmit_runtime_is_running(&ctx->transport->reopen_rt));
  const Bytes msg = hex("02 00 0000");
  EXPECT_EQ(pcpc_udp_send(ctx, msg.data(), msg.size()), -1);
}

TEST_F(UdpSocket, MulticastCloseLeavesTheClientSocket) {
  start("127.0.51.13");
  // Even an error reason starts no reopen timer here: that timer serves the client socket.
  csock_close(ctx->transport->mcast_sock, CSOCK_REASON_ERROR + 5);
  EXPECT_EQ(ctx->transport->mcast_sock, nullptr);
  EXPECT_NE(ctx->transport->client_sock, nullptr);
  EXPECT_FALSE(ctransmit_runtime_is_running(&ctx->transport->reopen_rt));
}

// Whichever allocation fails while the sockets are opened, the context
// ends up with both sockets or with none, and the failure is logged.
TEST_F(UdpSocket, OpeningFailsCleanlyAtEveryAllocation) {
  zvwire::FakeCtx fake(AF_INET, "127.0.0.1", "127.0.51.30");
  const unsigned long sockets = zvrt_csock_count();
  bool opened = false, client_failed = false, mcast_failed = false;
  // Round n lets the nth allocation fail. The first n beyond what the opening needs makes it
  // succeed and ends the loop; 50 just bounds it.
  for (unsigned long n = 1; n < 50 && !opened; n++) {
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(n);
    const int rc = pcpc_open_sockets(fake.ctx());
    zvrt_alloc_fail_nth(0);
    pcpc_transport *t = fake.transport();
    if (rc == 0) {
      opened = true;
      EXPECT_NE(t->client_sock, nullptr);
      EXPECT_NE(t->mcast_sock, nullptr);
      EXPECT_EQ(zvrt_csock_count(), sockets + 2);
      break;
    }
    EXPECT_EQ(rc, -1) << n;
    EXPECT_EQ(t->client_sock, nullptr) << n;
    EXPECT_EQ(t->mcast_sock, nullptr) << n;
    // If the second socket fails, the first has to be closed again, or the count would be one too
    // high.
    EXPECT_EQ(zvrt_csock_count(), sockets) << n;
    // Collected over the rounds: both messages must have turned up by the end, which proves that
    // the failures reached the opening of either socket.
    client_failed |= log.has("pcpc_create(127.0.51.30:5351) failed (dgramclient)");
    mcast_failed |= log.has("pcpc_create(0.0.0.0:5350) failed (dgramserver)");
    EXPECT_EQ(log.lines().size(), 1u) << n;
  }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(client_failed);
  EXPECT_TRUE(mcast_failed);
}

TEST_F(UdpSocket, Ipv6ContextOpensBothSockets) {
  inaddr s = zvwire::in("::1");
  ctx = pcpc_create_sk(&s, 0);
  if (!ctx) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(ctx->family, AF_INET6);
  EXPECT_TRUE(pcpaddr_equal(&ctx->local_addr, &(const pcpaddr &)zvwire::paddr("::1")));
  ASSERT_NE(ctx->transport->mcast_sock, nullptr);
  csock_sockaddr bound{};
  ASSERT_EQ(csock_get_sockaddr(ctx->transport->mcast_sock, &bound), 0);
  inaddr a{};
  uint16_t port = 0;
  ASSERT_EQ(csock_sockaddr_get(&bound, &a, &port), 0);
  EXPECT_EQ(a.family, AF_INET6);
  EXPECT_EQ(port, PCPC_ANNOUNCE_PORT);
}

// A client socket closed with a failure is reopened on the reopen profile
// (first after 2 s); items in errorcheck are sent at once then.
class UdpReopen : public UdpSocket {
 protected:
  // Set before start(), so that the timers of the context run on the manual clock from the
  // beginning.
  void SetUp() override { zvrt_clock_set_manual(1); }
};

TEST_F(UdpReopen, FailedClientSocketIsReopenedAndErrorcheckItemsSentAtOnce) {
  start("127.0.51.14");
  zvwire::Calls calls;
  pcpitem *item = map(&calls);
  ASSERT_EQ(pcpc_item_activate(item), 0);
  ASSERT_TRUE(server->recv().has_value());
  zvtest::LogCapture log;
  csock_close(ctx->transport->client_sock, CSOCK_REASON_ERROR + 111);
  EXPECT_TRUE(log.has(std::string("pcpc_closecb: reason ") + csock_reason2str(CSOCK_REASON_ERROR + 111) +
                      ", start reopen timer"));
  EXPECT_EQ(ctx->transport->client_sock, nullptr);
  EXPECT_EQ(item->state, uint32_t(PCPC_STATE_ERRORCHECK));
  EXPECT_TRUE(ctransmit_runtime_is_running(&ctx->transport->reopen_rt));
  const Bytes msg = hex("02 00 0000");
  EXPECT_EQ(pcpc_udp_send(ctx, msg.data(), msg.size()), -1);

  // 1999 ms is one short of the 2 s wait: no socket and no datagram yet. The next millisecond
  // fires the timer.
  zvrt_clock_advance(1999);
  EXPECT_EQ(ctx->transport->client_sock, nullptr);
  EXPECT_TRUE(server->drain().empty());
  zvrt_clock_advance(1);
  ASSERT_NE(ctx->transport->client_sock, nullptr);
  EXPECT_FALSE(ctransmit_runtime_is_running(&ctx->transport->reopen_rt));
  std::vector<Bytes> got = server->drain();
  ASSERT_FALSE(got.empty()) << "the errorcheck item is sent at once";
  EXPECT_EQ(got.front().size(), 60u);
  EXPECT_EQ(got.front()[24], 0x11);
  // The new socket works both ways.
  server->send(answer_for(got.front(), Answer{}));
  ASSERT_TRUE(zvwire::run_until([&] { return item->state == PCPC_STATE_ACTIVE; }));
}

TEST_F(UdpReopen, FailedReopenTriesAgainOnTheProfile) {
  start("127.0.51.15");
  csock_close(ctx->transport->client_sock, CSOCK_REASON_ERROR + 111);
  zvtest::LogCapture log;
  zvrt_clock_advance(1999);
  // Allocations fail just for the millisecond in which the timer fires, so the first attempt to
  // open the socket fails.
  zvrt_alloc_fail_all(1);
  zvrt_clock_advance(1);  // first attempt, at 2 s
  zvrt_alloc_fail_all(0);
  EXPECT_EQ(ctx->transport->client_sock, nullptr);
  EXPECT_TRUE(log.has("pcpc_create(" + server_addr + ":5351) failed (dgramclient)"));
  // The second wait is twice the first: nothing at 3999 ms, the socket at 4000 ms, 6 s after the
  // close.
  zvrt_clock_advance(3999);
  EXPECT_EQ(ctx->transport->client_sock, nullptr);
  zvrt_clock_advance(1);  // 4 s later
  EXPECT_NE(ctx->transport->client_sock, nullptr);
  EXPECT_FALSE(ctransmit_runtime_is_running(&ctx->transport->reopen_rt));
}

#ifdef ZV_HAVE_PCPSIM
// Against pcpsim's engine (its own parser and encoder) on a socket.
class UdpPcpsim : public UdpSocket {
 protected:
  // Takes the place of start(): the simulator answers the ANNOUNCE itself, so the end of the
  // creation is seen by the known epoch instead of by a recv(). server stays null.
  void start_sim(const std::string &addr) {
    sim = std::make_unique<zvtest::SimServer>(addr);
    ASSERT_TRUE(sim->ok());
    inaddr s = zvwire::in(addr.c_str());
    ctx = pcpc_create_sk(&s, 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(zvwire::run_until([&] { return ctx->epoch_known != 0; })) << "ANNOUNCE answered";
  }
  std::unique_ptr<zvtest::SimServer> sim;
};

TEST_F(UdpPcpsim, MapPeerAndAnnounce) {
  start_sim("127.0.51.20");
  zvwire::Calls mc, pc;
  pcpitem *m = map(&mc, 8080);
  ASSERT_EQ(pcpc_item_set_desc(m, "webcam", 0), 0);
  inaddr f = zvwire::in("198.51.100.0");
  ASSERT_EQ(pcpc_map_add_filter(m, 443, &f, 24), 0);
  inaddr remote = zvwire::in("198.51.100.20");
  pcpitem *p = pcpc_peer_alloc(ctx, 17, nullptr, 5060, nullptr, 0, &remote, 5061, 3600, 0, zvwire::status_cb,
                               zvwire::changed_cb, zvwire::deleted_cb);
  ASSERT_NE(p, nullptr);
  pcpc_item_set_userdata(p, &pc);
  ASSERT_EQ(pcpc_item_activate(m), 0);
  ASSERT_EQ(pcpc_item_activate(p), 0);
  ASSERT_TRUE(zvwire::run_until([&] { return m->state == PCPC_STATE_ACTIVE && p->state == PCPC_STATE_ACTIVE; }))
      << "states " << m->state << " " << p->state;
  EXPECT_EQ(mc.status, 1);
  EXPECT_EQ(pc.status, 1);
  // Equal versions mean that the server granted a request which carried the filter.
  EXPECT_EQ(m->filter_version_installed, m->filter_version_wanted);
  ASSERT_EQ(sim->engine().mappings().size(), 2u);
  for (const pcpsim::Mapping &mapping : sim->engine().mappings()) {
    if (mapping.opcode == pcpsim::kOpMap) {
      EXPECT_EQ(mapping.description.value_or(""), "webcam");
      EXPECT_EQ(mapping.filters.size(), 1u);
      EXPECT_EQ(htons(mapping.external_port), m->eport);
    }
  }
  // Deleting removes the mapping on the server.
  ASSERT_EQ(pcpc_item_delete(m), 0);
  // Looks at the counter and not at m, which must not be used after its deletion.
  ASSERT_TRUE(zvwire::run_until([&] { return mc.deleted == 1; }));
  EXPECT_EQ(sim->engine().mappings().size(), 1u);
}

TEST_F(UdpPcpsim, FailedClientSocketIsReopenedAndTheMappingComesBack) {
  zvrt_clock_set_manual(1);
  start_sim("127.0.51.22");
  zvwire::Calls c;
  pcpitem *m = map(&c, 8080);
  ASSERT_EQ(pcpc_item_activate(m), 0);
  ASSERT_TRUE(zvwire::run_until([&] { return m->state == PCPC_STATE_ACTIVE; }));
  csock_close(ctx->transport->client_sock, CSOCK_REASON_ERROR + 111);
  ASSERT_EQ(m->state, uint32_t(PCPC_STATE_ERRORCHECK));
  const size_t before = sim->requests().size();
  zvrt_clock_advance(1999);
  // The condition stays false, so the loop runs for the whole time and a request sent too early
  // would be counted.
  zvwire::run_until([] { return false; }, 50);
  EXPECT_EQ(sim->requests().size(), before);
  zvrt_clock_advance(1);
  ASSERT_NE(ctx->transport->client_sock, nullptr);
  ASSERT_TRUE(zvwire::run_until([&] { return m->state == PCPC_STATE_ACTIVE; }));
  // Exactly one more: the MAP request, with no ANNOUNCE and no repeat beside it.
  EXPECT_EQ(sim->requests().size(), before + 1);
}

TEST_F(UdpPcpsim, ServerRestartIsNoticedAndMappingsComeBack) {
  zvrt_clock_set_manual(1);
  start_sim("127.0.51.21");
  zvwire::Calls c;
  pcpitem *m = map(&c, 8080);
  ASSERT_EQ(pcpc_item_activate(m), 0);
  ASSERT_TRUE(zvwire::run_until([&] { return m->state == PCPC_STATE_ACTIVE; }));
  // Puts 10 s between the known epoch and the restart, so that the announced epoch 0 is clearly
  // behind the expected one.
  zvrt_clock_advance(10000);
  sim->restart();  // forgets everything and announces epoch 0
  ASSERT_TRUE(zvwire::run_until([&] { return m->refresh_pending != 0; })) << "the ANNOUNCE reached the client";
  EXPECT_TRUE(sim->engine().mappings().empty());
  zvrt_clock_advance(5000);
  // m can be ACTIVE through the whole refresh, so the state alone proves nothing; the mapping must
  // also be back in the engine.
  ASSERT_TRUE(zvwire::run_until([&] { return !sim->engine().mappings().empty() && m->state == PCPC_STATE_ACTIVE; }));
}
#endif

}  // namespace
