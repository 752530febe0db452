// Socket contexts: creation with its ANNOUNCE request, update, proxy mode,
// destruction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ctx/ctx.h"
#include "items/items_support.h"
#include "support/zvtest.h"
#include "udp/udp.h"

namespace {

using namespace zvitems;

// A plain UDP socket standing for the PCP server on port 5351.
class FakeServer {
 public:
  explicit FakeServer(const std::string &address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5351);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  ~FakeServer() { close(fd_); }
  bool bound() const { return bound_; }

  // The next datagram, serving the thread's loop meanwhile; empty after
  // `ms` of real time without one.
  std::vector<uint8_t> receive(int ms = 2000) {
    for (int waited = 0; waited < ms; waited += 10) {
      zvrt_loop_run_once();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        uint8_t buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n >= 0) return std::vector<uint8_t>(buf, buf + n);
      }
    }
    return {};
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class SocketCtx : public testing::Test {
 protected:
  void SetUp() override {
    zvrt_clock_set_manual(1);
    callback_log::get() = {};
    address = test_loopback();
    server = addr(address.c_str());
  }
  void TearDown() override {
    if (ctx != nullptr) pcpc_destroy(ctx);
    zvrt_clock_advance(0);
  }
  std::string address;
  inaddr server{};
  pcpc_ctx *ctx = nullptr;
};

TEST_F(SocketCtx, CreationOpensTwoSocketsAndSendsAnAnnounce) {
  FakeServer fake(address);
  ASSERT_TRUE(fake.bound());
  unsigned long sockets = zvrt_csock_count();
  ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(zvrt_csock_count(), sockets + 2);
  EXPECT_EQ(ctx->family, 2);
  EXPECT_EQ(ctx->max_lifetime, 600u);
  EXPECT_TRUE(pcpc_ctx_is_kind(ctx, PCPC_TRANSPORT_SOCKET));
  EXPECT_NE(ctx->transport->client_sock, nullptr);
  EXPECT_NE(ctx->transport->mcast_sock, nullptr);
  EXPECT_EQ(ctx->send, pcpc_udp_send);
  EXPECT_TRUE(pcpaddr_is_v4mapped(&ctx->local_addr));
  EXPECT_NE(ctx->local_port, 0);
  EXPECT_EQ(ctx->epoch_known, 0u);

  std::vector<uint8_t> announce = fake.receive();
  ASSERT_EQ(announce.size(), 24u);
  // Version 2, opcode 0 (request), reserved, lifetime 0, client address.
  EXPECT_EQ(announce[0], 2);
  EXPECT_EQ(announce[1], 0);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(announce[i], 0) << i;
  EXPECT_EQ(std::memcmp(announce.data() + 8, ctx->local_addr.b, 16), 0);

  pcpc_destroy(ctx);
  ctx = nullptr;
  EXPECT_EQ(zvrt_csock_count(), sockets);
}

TEST_F(SocketCtx, MaximumLifetimeIsKept) {
  ctx = pcpc_create_sk(&server, 77);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->max_lifetime, 77u);
}

TEST_F(SocketCtx, UpdateWithTheSameServerChangesNothing) {
  ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  csock *client = ctx->transport->client_sock, *mcast = ctx->transport->mcast_sock;
  EXPECT_EQ(pcpc_update_sk(ctx, &server), 0);
  EXPECT_EQ(ctx->transport->client_sock, client);
  EXPECT_EQ(ctx->transport->mcast_sock, mcast);
}

TEST_F(SocketCtx, UpdateOfAnotherKindOrFamilyAsksForReplacement) {
  ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  csock *client = ctx->transport->client_sock;
  inaddr v6 = addr("::1");
  EXPECT_EQ(pcpc_update_sk(ctx, &v6), 1);
  EXPECT_EQ(pcpc_update_nl(ctx, &server), 1);
  EXPECT_EQ(ctx->transport->client_sock, client);
  EXPECT_EQ(ctx->family, 2);
}

TEST_F(SocketCtx, UpdateToANewServerReopensTheSocketsAndSendsNoAnnounce) {
  ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  std::string next_address = address.substr(0, address.size() - 1) + "2";
  FakeServer fake(next_address);
  ASSERT_TRUE(fake.bound());
  unsigned long sockets = zvrt_csock_count();
  inaddr next = addr(next_address.c_str());
  EXPECT_EQ(pcpc_update_sk(ctx, &next), 0);
  EXPECT_EQ(zvrt_csock_count(), sockets);
  inaddr now{};
  uint16_t port = 0;
  csock_sockaddr_get(&ctx->transport->server_sa, &now, &port);
  EXPECT_STREQ(csock_inaddr2str(&now, 0), next_address.c_str());
  EXPECT_EQ(port, 5351);
  EXPECT_TRUE(fake.receive(200).empty());
}

TEST_F(SocketCtx, ProxyModeTwiceIsProxyModeOnce) {
  ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  pcpitem *item = pcpc_map_alloc(ctx, 6, nullptr, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  EXPECT_EQ(pcpc_set_proxy_mode(ctx), 0);
  EXPECT_EQ(pcpc_set_proxy_mode(ctx), 0);
  EXPECT_EQ(ctx->proxy, 1u);
  EXPECT_EQ(item->proxy, 1u);
}

void ctx_cb(pcpc_ctx *) {}

TEST_F(SocketCtx, Callbacks) {
  ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  pcpc_set_got_announce_cb(ctx, ctx_cb);
  pcpc_set_epoch_changed_cb(ctx, ctx_cb);
  EXPECT_EQ(ctx->got_announce_cb, ctx_cb);
  EXPECT_EQ(ctx->epoch_changed_cb, ctx_cb);
  pcpc_set_got_announce_cb(ctx, nullptr);
  EXPECT_EQ(ctx->got_announce_cb, nullptr);
}

TEST_F(SocketCtx, DestroyEndsEveryItemWithShutdown) {
  ctx = pcpc_create_sk(&server, 0);
  ASSERT_NE(ctx, nullptr);
  std::vector<pcpitem *> items;
  for (uint16_t p = 1; p <= 3; ++p)
    items.push_back(pcpc_map_alloc(ctx, 6, nullptr, p, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb));
  unsigned long sockets = zvrt_csock_count();
  pcpc_destroy(ctx);
  ctx = nullptr;
  EXPECT_EQ(zvrt_csock_count(), sockets - 2);
  for (pcpitem *item : items) EXPECT_EQ(callback_log::get().count("deleted", item), 1);
  for (const auto &c : callback_log::get().calls) {
    if (std::string(c.what) == "deleted") {
      EXPECT_EQ(c.result, PCPRESULT_SHUTDOWN);
    }
  }
}

TEST_F(SocketCtx, AllocationFailuresLeaveNothing) {
  long live = zvrt_alloc_live();
  unsigned long sockets = zvrt_csock_count();
  {
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(1);
    EXPECT_EQ(pcpc_create_sk(&server, 0), nullptr);
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"pcpc_create(" + address + ") failed"});
  }
  {
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(2);
    EXPECT_EQ(pcpc_create_sk(&server, 0), nullptr);
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"pcpc_create(" + address + ") failed (transport: malloc() failed)"});
  }
  EXPECT_EQ(zvrt_alloc_live(), live);
  EXPECT_EQ(zvrt_csock_count(), sockets);
}

TEST_F(SocketCtx, NoServerAddress) {
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_create_sk(nullptr, 0), nullptr);
  inaddr none{};
  EXPECT_EQ(pcpc_create_sk(&none, 0), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"pcpc_create_sk: need a server address",
                                                   "pcpc_create_sk: need a server address"}));
}

}  // namespace
