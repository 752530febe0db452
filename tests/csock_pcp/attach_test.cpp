// Attaching real listening sockets: which families get an item for which
// socket (TCP, UDP, raw; IPv4, IPv6 with and without IPV6_V6ONLY; the any
// address, a specific one, an IPv4-mapped one) under server lists with one,
// both or no family, what the items carry, and the checks of the attach in
// their order with their results and messages.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "csock_pcp/csock_support.h"
#include "csock_pcp/update.h"
#include "items/item.h"

namespace zvcsock {
namespace {

using zvsl::text_of;

enum class List { none, v4, v6, both };

struct edge_case {
  const char *name;
  Kind kind;
  const char *bind;
  int flags;
  List list;
  int result;
  bool v4_item;
  bool v6_item;
};

class AttachEdge : public AttachTest, public testing::WithParamInterface<edge_case> {};
class Attach : public AttachTest {};

// What every item of an attachment carries.
void expect_item(pcpitem *item, pcpcsock_attachment *att, int family, uint16_t port, uint8_t protocol) {
  SCOPED_TRACE(family == AF_INET ? "IPv4 item" : "IPv6 item");
  libpcp_state *st = libpcp_get_state();
  pcpc_ctx *ctx = family == AF_INET ? st->ctx_v4 : st->ctx_v6;
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(item->ctx, ctx);
  EXPECT_EQ(item->opcode, static_cast<uint32_t>(PCPC_OPCODE_MAP));
  // The context's own address, whatever the socket is bound to.
  EXPECT_EQ(text_of(item->iaddr), text_of(ctx->local_addr));
  EXPECT_EQ(ntohs(item->iport), port);
  EXPECT_EQ(item->protocol, protocol);
  EXPECT_EQ(ntohs(item->wanted_eport), 4711);
  EXPECT_EQ(item->wanted_lifetime, INFINITE_LIFETIME);
  EXPECT_EQ(item->cfgflags, PCPC_CFG_PREFER_FAILURE);
  EXPECT_STREQ(pcpc_item_get_desc(item), "web service");
  EXPECT_EQ(item->state, static_cast<uint32_t>(PCPC_STATE_ALLOCATED)) << "not activated by the attach";
  EXPECT_EQ(pcpc_item_get_sockref(item), att);
  const uint32_t *nonce = family == AF_INET ? att->nonce_v4 : att->nonce_v6;
  EXPECT_EQ(std::memcmp(item->nonce, nonce, 12), 0) << "the attachment's nonce of the family";
  EXPECT_EQ(item->status_callback, pcpcsock_status_relay);
  EXPECT_EQ(item->changed_callback, pcpcsock_changed_relay);
  EXPECT_EQ(item->deleted_callback, pcpcsock_item_deleted);
}

TEST_P(AttachEdge, FamiliesAndItems) {
  const edge_case &c = GetParam();
  if (c.kind == Kind::raw && !raw_allowed()) GTEST_SKIP() << "no right to open raw sockets";
  std::string file = list(c.list == List::v4 || c.list == List::both, c.list == List::v6 || c.list == List::both);
  init(file);
  ASSERT_TRUE(libpcp_init_called());
  csock *sk = open(c.kind, c.bind, c.flags);
  ASSERT_NE(sk, nullptr);
  const std::string name = csock_getsockname(sk);
  zvtest::LogCapture log;

  int r = pcpcsock_open_incoming(sk, "web service", PCPC_CFG_PREFER_FAILURE, 4711, on_status, on_changed);
  EXPECT_EQ(r, c.result);
  pcpcsock_attachment *att = record_of(sk);
  if (c.result < 0) {
    EXPECT_EQ(att, nullptr);
    EXPECT_EQ(pcpcsock_exists(sk), 0);
    EXPECT_TRUE(attachments().empty());
    std::string why = c.kind == Kind::unix_stream ? "wrong family" : "is local address";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"pcpcsock_open_incoming: " + name + ": " + why}));
    return;
  }
  ASSERT_NE(att, nullptr);
  EXPECT_EQ(pcpcsock_exists(sk), 1);
  EXPECT_EQ(pcpcsock_is_activated(sk), 0);
  EXPECT_EQ(attachments(), std::vector<pcpcsock_attachment *>{att});
  EXPECT_EQ(att->sock, sk);
  EXPECT_NE(std::memcmp(att->nonce_v4, att->nonce_v6, 12), 0) << "a nonce per family";
  const uint16_t port = c.kind == Kind::raw ? 0 : port_of(sk);
  const uint8_t protocol = c.kind == Kind::tcp ? 6 : c.kind == Kind::udp ? 17 : 253;
  EXPECT_EQ(att->port, port);
  EXPECT_EQ(att->protocol, protocol);

  pcpitem *v4 = pcpcsock_get_v4_item(sk);
  pcpitem *v6 = pcpcsock_get_v6_item(sk);
  EXPECT_EQ(v4 != nullptr, c.v4_item);
  EXPECT_EQ(v6 != nullptr, c.v6_item);
  if (v4 != nullptr) expect_item(v4, att, AF_INET, port, protocol);
  if (v6 != nullptr) expect_item(v6, att, AF_INET6, port, protocol);
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
  EXPECT_TRUE(Calls::get().empty());

  // Closed by the socket layer, the attachment ends with its items.
  close(sk);
  next_turn();
  EXPECT_TRUE(attachments().empty());
}

constexpr int kDual = CSOCK_FLAG_DUALSTACK;

INSTANTIATE_TEST_SUITE_P(
    Table, AttachEdge,
    testing::Values(
        edge_case{"tcp4_any_both", Kind::tcp, "0.0.0.0", 0, List::both, 0, true, false},
        edge_case{"udp4_any_both", Kind::udp, "0.0.0.0", 0, List::both, 0, true, false},
        edge_case{"tcp4_specific_both", Kind::tcp, "192.0.2.10", 0, List::both, 0, true, false},
        // No context for the socket's family yet: attached, no item.
        edge_case{"tcp4_any_v6list", Kind::tcp, "0.0.0.0", 0, List::v6, 1, false, false},
        edge_case{"udp4_any_nolist", Kind::udp, "0.0.0.0", 0, List::none, 1, false, false},
        edge_case{"tcp6_dual_both", Kind::tcp, "::", kDual, List::both, 0, true, true},
        edge_case{"udp6_dual_both", Kind::udp, "::", kDual, List::both, 0, true, true},
        edge_case{"tcp6_dual_v4list", Kind::tcp, "::", kDual, List::v4, 0, true, false},
        edge_case{"tcp6_dual_v6list", Kind::tcp, "::", kDual, List::v6, 0, false, true},
        edge_case{"udp6_dual_nolist", Kind::udp, "::", kDual, List::none, 1, false, false},
        edge_case{"tcp6_v6only_both", Kind::tcp, "::", 0, List::both, 0, false, true},
        edge_case{"udp6_v6only_both", Kind::udp, "::", 0, List::both, 0, false, true},
        // IPv6 only without an IPv6 context: no item, yet 0.
        edge_case{"tcp6_v6only_v4list", Kind::tcp, "::", 0, List::v4, 0, false, false},
        edge_case{"tcp6_specific_both", Kind::tcp, "2001:db8::10", 0, List::both, 0, false, true},
        // Bound to an IPv4-mapped address: the socket's real family is IPv4.
        edge_case{"udp6_mapped_both", Kind::udp, "::ffff:192.0.2.10", kDual, List::both, 0, true, false},
        edge_case{"raw4_any_both", Kind::raw, "0.0.0.0", 0, List::both, 0, true, false},
        // A raw IPv6 socket never sees IPv4, whatever IPV6_V6ONLY says.
        edge_case{"raw6_any_both", Kind::raw, "::", 0, List::both, 0, false, true},
        edge_case{"tcp4_loopback", Kind::tcp, "127.0.13.9", 0, List::both, -1, false, false},
        edge_case{"udp6_loopback", Kind::udp, "::1", 0, List::both, -1, false, false},
        edge_case{"udp6_mapped_loopback", Kind::udp, "::ffff:127.0.13.9", kDual, List::both, -1, false, false},
        edge_case{"unix_stream", Kind::unix_stream, "/var/tmp/service.sock", 0, List::both, -1, false, false}),
    [](const testing::TestParamInfo<edge_case> &tp) { return std::string(tp.param.name); });

// ---- the checks, in their order ----

struct check_case {
  const char *name;
  bool initialised;
  bool status_cb;
  bool changed_cb;
  const char *bind;
  int failing_option;  // SO_PROTOCOL or SO_TYPE unreadable, or 0
  int result;
  const char *message;  // after "pcpcsock_open_incoming: <socket>: "
};

class AttachChecks : public AttachTest, public testing::WithParamInterface<check_case> {};

TEST_P(AttachChecks, FirstFailingCheckDecides) {
  const check_case &c = GetParam();
  if (c.initialised) init(list(true, true));
  csock *sk = open(Kind::tcp, c.bind);
  ASSERT_NE(sk, nullptr);
  const std::string name = csock_getsockname(sk);
  fail_getsockopt(c.failing_option);
  zvtest::LogCapture log;
  long live = zvrt_alloc_live();
  EXPECT_EQ(
      pcpcsock_open_incoming(sk, "x", 0, 0, c.status_cb ? on_status : nullptr, c.changed_cb ? on_changed : nullptr),
      c.result);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"pcpcsock_open_incoming: " + name + ": " + c.message}));
  EXPECT_EQ(pcpcsock_exists(sk), 0);
  EXPECT_EQ(zvrt_alloc_live(), live) << "nothing kept";
  fail_getsockopt(0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AttachChecks,
    testing::Values(
        // Not initialised comes first, even for a loopback socket without callbacks.
        check_case{"not_initialised", false, false, false, "127.0.13.9", SO_PROTOCOL, -1,
                   "you need to call libpcp_init()"},
        check_case{"no_status_cb", true, false, true, "127.0.13.9", SO_PROTOCOL, -1, "callback missing"},
        check_case{"no_changed_cb", true, true, false, "127.0.13.9", SO_PROTOCOL, -1, "callback missing"},
        check_case{"loopback_before_options", true, true, true, "127.0.13.9", SO_PROTOCOL, -1, "is local address"},
        check_case{"protocol_unreadable", true, true, true, "0.0.0.0", SO_PROTOCOL, -2, "can't get protocol"},
        check_case{"type_unreadable", true, true, true, "0.0.0.0", SO_TYPE, -2, "can't get type"}),
    [](const testing::TestParamInfo<check_case> &tp) { return std::string(tp.param.name); });

// A second attach changes nothing: same record, items, nonces, settings.
TEST_F(Attach, SecondAttachChangesNothing) {
  init(list(true, true));
  csock *sk = open(Kind::tcp, "::", CSOCK_FLAG_DUALSTACK);
  ASSERT_EQ(pcpcsock_open_incoming(sk, "first", 0, 80, on_status, on_changed), 0);
  pcpcsock_attachment *att = record_of(sk);
  pcpcsock_attachment before = *att;
  pcpitem *v4 = pcpcsock_get_v4_item(sk), *v6 = pcpcsock_get_v6_item(sk);
  zvtest::LogCapture log;
  EXPECT_EQ(pcpcsock_open_incoming(sk, "second", PCPC_CFG_ONLY_LOCAL, 81, on_status, on_changed), 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"pcpcsock_open_incoming: " + std::string(csock_getsockname(sk)) +
                                                   ": already attached"}));
  EXPECT_EQ(record_of(sk), att);
  EXPECT_EQ(std::memcmp(&before, att, sizeof before), 0);
  EXPECT_STREQ(att->desc, "first");
  EXPECT_EQ(pcpcsock_get_v4_item(sk), v4);
  EXPECT_EQ(pcpcsock_get_v6_item(sk), v6);
  EXPECT_STREQ(pcpc_item_get_desc(v4), "first");
  EXPECT_EQ(attachments().size(), 1u);
}

// Attachments are listed in the order of their attach, and the nonces are
// drawn for each one anew.
TEST_F(Attach, AttachmentsListedInOrderWithNoncesOfTheirOwn) {
  init(list(true, false));
  csock *a = open(Kind::tcp, "0.0.0.0");
  csock *b = open(Kind::udp, "0.0.0.0");
  csock *c = open(Kind::udp, "192.0.2.10");
  for (csock *sk : {a, b, c}) ASSERT_EQ(pcpcsock_open_incoming(sk, "s", 0, 0, on_status, on_changed), 0);
  EXPECT_EQ(attachments(), (std::vector<pcpcsock_attachment *>{record_of(a), record_of(b), record_of(c)}));
  EXPECT_NE(std::memcmp(record_of(a)->nonce_v4, record_of(b)->nonce_v4, 12), 0);
  EXPECT_NE(std::memcmp(record_of(b)->nonce_v4, record_of(c)->nonce_v4, 12), 0);
  // Taken out of the middle, the others keep their order.
  close(b);
  EXPECT_EQ(attachments().size(), 3u) << "b waits for its item";
  next_turn();
  EXPECT_EQ(attachments(), (std::vector<pcpcsock_attachment *>{record_of(a), record_of(c)}));
}

// A null description gives items without one.
TEST_F(Attach, NoDescriptionGivesItemsWithoutOne) {
  init(list(true, false));
  csock *sk = open(Kind::tcp, "0.0.0.0");
  ASSERT_EQ(pcpcsock_open_incoming(sk, nullptr, 0, 0, on_status, on_changed), 0);
  EXPECT_STREQ(pcpc_item_get_desc(pcpcsock_get_v4_item(sk)), "<no desc>");
}

// The thread's state goes at its end with everything it holds: the
// attachments let go of their sockets (no close callback, no user data
// left behind) and are freed.
TEST_F(Attach, ReleasedWithTheThreadsState) {
  init(list(true, true));
  csock *with_items = open(Kind::udp, "::", CSOCK_FLAG_DUALSTACK);
  csock *without = open(Kind::tcp, "2001:db8::10");
  ASSERT_EQ(pcpcsock_open_incoming(with_items, "a", 0, 0, on_status, on_changed), 0);
  ASSERT_EQ(pcpcsock_activate(with_items), 0);
  libpcp_state *lib = libpcp_get_state();
  // What the state's destructor does: contexts first, then the attachments.
  libpcp_exit();
  next_turn();
  ASSERT_EQ(pcpcsock_open_incoming(without, "b", 0, 0, on_status, on_changed), -1) << "not initialised any more";
  lib->initialized = 1;
  ASSERT_EQ(pcpcsock_open_incoming(without, "b", 0, 0, on_status, on_changed), 1);
  lib->initialized = 0;
  ASSERT_EQ(attachments().size(), 2u);
  const long live = zvrt_alloc_live();
  pcpcsock_release_all(lib);
  EXPECT_TRUE(attachments().empty());
  // Each attachment held four blocks: its record, its description, and the
  // user data entry and close callback entry on its socket.
  EXPECT_EQ(live - zvrt_alloc_live(), 8);
  for (csock *sk : {with_items, without}) {
    EXPECT_EQ(csock_get_userdata(sk, kPcpcsockKey), nullptr);
    close(sk);  // runs no callback of a freed record (ASan)
  }
}

// The same at a real thread's end; the sanitizer build finds what leaks.
TEST_F(Attach, AThreadEndsWithAttachedSockets) {
  std::thread([this] {
    libpcp_state *lib = libpcp_get_state();
    inaddr server{};
    ASSERT_EQ(csock_str2inaddr(v4_server.c_str(), &server), 0);
    lib->ctx_v4 = pcpc_create_sk(&server, 0);
    ASSERT_NE(lib->ctx_v4, nullptr);
    lib->initialized = 1;
    csock *sk = open_socket(Kind::tcp, "0.0.0.0");
    ASSERT_NE(sk, nullptr);
    ASSERT_EQ(pcpcsock_open_incoming(sk, "t", 0, 0, on_status, on_changed), 0);
    ASSERT_EQ(pcpcsock_activate(sk), 0);
  }).join();
  EXPECT_TRUE(attachments().empty()) << "this thread's list is its own";
}

}  // namespace
}  // namespace zvcsock
