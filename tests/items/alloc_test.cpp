// Allocation of MAP and PEER items: choosing the context, addresses,
// lifetimes, flags, nonces, the list order and every refusal.
#include <arpa/inet.h>

#include <functional>
#include <set>
#include <tuple>

#include "items/items_support.h"
#include "support/zvtest.h"

namespace {

using namespace zvitems;

class Alloc : public ContextTest {};

TEST_F(Alloc, NoContextNoInternalIPv6ExternalUsesIPv6Context) {
  inaddr ext = addr("2001:db8::5");
  pcpitem *item = pcpc_map_alloc(nullptr, 6, nullptr, 80, &ext, 8080, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->ctx, v6);
  EXPECT_TRUE(pcpaddr_equal(&item->iaddr, &v6->local_addr));
  EXPECT_EQ(item->iaddr_is_local, 1);
  EXPECT_EQ(text(item->eaddr), "[2001:db8::5]");
  EXPECT_EQ(text((*pcpc_item_wanted_eaddr(item))), "[2001:db8::5]");
  EXPECT_EQ(item->eport, htons(8080));
  EXPECT_EQ(item->wanted_eport, htons(8080));
  EXPECT_EQ(item->iport, htons(80));
  EXPECT_EQ(item->opcode, uint32_t{PCPC_OPCODE_MAP});
  EXPECT_EQ(item->state, uint32_t{PCPC_STATE_ALLOCATED});
  EXPECT_EQ(item->changed_callback, nullptr);
}

TEST_F(Alloc, PeerWithOnlyRemoteIPv4UsesIPv4Context) {
  inaddr remote = addr("198.51.100.7");
  pcpitem *item =
      pcpc_peer_alloc(nullptr, 6, nullptr, 1000, nullptr, 0, &remote, 443, 60, 0, status_cb, changed_cb, deleted_cb);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->ctx, v4);
  EXPECT_EQ(text(pcpc_extra(item).raddr), "[198.51.100.7]");
  EXPECT_EQ(pcpc_extra(item).rport, htons(443));
  EXPECT_EQ(text(item->eaddr), "[0.0.0.0]");
  EXPECT_EQ(item->opcode, uint32_t{PCPC_OPCODE_PEER});
}

TEST_F(Alloc, PeerWithoutRemoteGetsUnspecifiedAddressOfItsFamily) {
  inaddr in4 = addr("10.0.0.2");
  pcpitem *a = pcpc_peer_alloc(nullptr, 6, &in4, 1, nullptr, 0, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  inaddr in6 = addr("2001:db8::2");
  pcpitem *b = pcpc_peer_alloc(nullptr, 6, &in6, 1, nullptr, 0, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(text(pcpc_extra(a).raddr), "[0.0.0.0]");
  EXPECT_TRUE(pcpaddr_is_v4mapped(&pcpc_extra(a).raddr));
  EXPECT_EQ(text(pcpc_extra(b).raddr), "[::]");
}

// The internal address: none or unspecified means the context's own one.
struct internal_case {
  const char *name;
  const char *internal;  // null: none
  bool own;              // the context's own address instead of internal
  uint16_t is_local;
};
void PrintTo(const internal_case &c, std::ostream *os) {
  *os << c.name;
}
class AllocInternal : public ContextTest, public testing::WithParamInterface<internal_case> {};

TEST_P(AllocInternal, IaddrAndIsLocal) {
  const internal_case &c = GetParam();
  inaddr in{};
  if (c.internal != nullptr && std::string(c.internal) == "own")
    pcpaddr2inaddr(&v4->local_addr, &in);
  else if (c.internal != nullptr)
    in = addr(c.internal);
  pcpitem *item =
      pcpc_map_alloc(v4, 17, c.internal ? &in : nullptr, 5000, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(item, nullptr);
  if (c.own)
    EXPECT_TRUE(pcpaddr_equal(&item->iaddr, &v4->local_addr));
  else
    EXPECT_EQ(text(item->iaddr), "[" + std::string(c.internal) + "]");
  EXPECT_EQ(item->iaddr_is_local, c.is_local);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocInternal,
                         testing::Values(internal_case{"none", nullptr, true, 1},
                                         internal_case{"any", "0.0.0.0", true, 1}, internal_case{"own", "own", true, 1},
                                         internal_case{"other", "10.1.2.3", false, 0}),
                         [](const auto &tp) { return std::string(tp.param.name); });

struct lifetime_case {
  const char *name;
  uint32_t given;
  uint32_t stored;
};
void PrintTo(const lifetime_case &c, std::ostream *os) {
  *os << c.name;
}
class AllocLifetime : public ContextTest, public testing::WithParamInterface<lifetime_case> {};

TEST_P(AllocLifetime, WantedAndGrantedStartClamped) {
  inaddr in = addr("10.0.0.9");
  pcpitem *item = pcpc_map_alloc(nullptr, 17, &in, 1, nullptr, 0, GetParam().given, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->wanted_lifetime, GetParam().stored);
  EXPECT_EQ(item->lifetime, GetParam().stored);
  EXPECT_EQ(pcpc_item_get_wanted_lifetime(item), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocLifetime,
                         testing::Values(lifetime_case{"zero", 0, INFINITE_LIFETIME}, lifetime_case{"one", 1, 1},
                                         lifetime_case{"largest", 184549374, 184549374},
                                         lifetime_case{"infinite", 184549375, INFINITE_LIFETIME},
                                         lifetime_case{"above", 184549376, INFINITE_LIFETIME},
                                         lifetime_case{"negative", static_cast<uint32_t>(-1), INFINITE_LIFETIME}),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Alloc, FlagsKeepOnlyTheLowThreeBits) {
  inaddr in = addr("10.0.0.9");
  for (auto [given, stored] : {std::pair{255u, 7u}, {8u, 0u}, {5u, 5u}, {0xFFFFFFFAu, 2u}}) {
    pcpitem *item = pcpc_map_alloc(nullptr, 17, &in, 1, nullptr, 0, 60, given, status_cb, nullptr, deleted_cb);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->cfgflags, stored) << given;
    EXPECT_EQ(pcpc_item_get_flags(item), stored);
  }
}

TEST_F(Alloc, NoncesDifferAndStayAsDrawn) {
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  for (int i = 0; i < 64; ++i) {
    pcpitem *item = map("10.0.0.3", static_cast<uint16_t>(100 + i));
    ASSERT_NE(item, nullptr);
    seen.insert({item->nonce[0], item->nonce[1], item->nonce[2]});
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(Alloc, ItemsAppearInOrderOfAllocationAcrossKinds) {
  pcpitem *a = map("10.0.0.1", 1);
  pcpitem *b = peer("10.0.0.1", 2, "192.0.2.1", 3);
  pcpitem *c = map("10.0.0.1", 4);
  EXPECT_EQ(list_of(v4), (std::vector<pcpitem *>{a, b, c}));
  EXPECT_EQ(v4->transport->items_tail, c);
  EXPECT_TRUE(list_of(v6).empty());
}

TEST_F(Alloc, ProxyModeOfTheContextIsCopied) {
  pcpc_set_proxy_mode(v4);
  pcpitem *item = map("10.0.0.1", 1);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->proxy, 1u);
}

// Refusals: each leaves the item lists as they were.
struct refusal_case {
  const char *name;
  std::function<pcpitem *(pcpc_ctx *v4, pcpc_ctx *v6)> call;
  const char *message;
};
void PrintTo(const refusal_case &c, std::ostream *os) {
  *os << c.name;
}
class AllocRefused : public ContextTest, public testing::WithParamInterface<refusal_case> {};

TEST_P(AllocRefused, LogsAndLeavesNothing) {
  zvtest::LogCapture log;
  EXPECT_EQ(GetParam().call(v4, v6), nullptr);
  EXPECT_TRUE(log.has(GetParam().message)) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(list_of(v4).empty());
  EXPECT_TRUE(list_of(v6).empty());
}

const inaddr k4 = [] {
  inaddr a{};
  csock_str2inaddr("10.0.0.1", &a);
  return a;
}();
const inaddr k6 = [] {
  inaddr a{};
  csock_str2inaddr("2001:db8::1", &a);
  return a;
}();
const inaddr kOther = [] {
  inaddr a{};
  a.family = 7;
  return a;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, AllocRefused,
    testing::Values(
        refusal_case{"map_no_status_cb",
                     [](pcpc_ctx *, pcpc_ctx *) {
                       // Every other argument is wrong as well.
                       return pcpc_map_alloc(nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr);
                     },
                     "pcpc_map_alloc: callback function missing"},
        refusal_case{"peer_no_deleted_cb",
                     [](pcpc_ctx *v4, pcpc_ctx *) {
                       return pcpc_peer_alloc(v4, 6, &k4, 1, nullptr, 0, &k4, 2, 60, 0, status_cb, nullptr, nullptr);
                     },
                     "pcpc_peer_alloc: callback function missing"},
        refusal_case{"map_no_address",
                     [](pcpc_ctx *, pcpc_ctx *) {
                       return pcpc_map_alloc(nullptr, 6, nullptr, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
                     },
                     "pcpc_map_alloc: need internal or external address"},
        refusal_case{"peer_no_address",
                     [](pcpc_ctx *, pcpc_ctx *) {
                       return pcpc_peer_alloc(nullptr, 6, nullptr, 1, nullptr, 0, nullptr, 0, 60, 0, status_cb, nullptr,
                                              deleted_cb);
                     },
                     "pcpc_peer_alloc: need internal or external address"},
        refusal_case{"map_no_context",
                     [](pcpc_ctx *, pcpc_ctx *) {
                       return pcpc_map_alloc(nullptr, 6, &kOther, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
                     },
                     "pcpc_map_alloc: no context found"},
        refusal_case{"peer_no_context",
                     [](pcpc_ctx *, pcpc_ctx *) {
                       return pcpc_peer_alloc(nullptr, 6, nullptr, 1, &kOther, 0, nullptr, 0, 60, 0, status_cb, nullptr,
                                              deleted_cb);
                     },
                     "pcpc_peer_alloc: no context found"},
        refusal_case{"map_internal_mismatch",
                     [](pcpc_ctx *v4, pcpc_ctx *) {
                       return pcpc_map_alloc(v4, 6, &k6, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb);
                     },
                     "pcp: map: internal_addr: family mismatch 10 != 2"},
        refusal_case{"map_external_mismatch",
                     [](pcpc_ctx *, pcpc_ctx *v6) {
                       return pcpc_map_alloc(v6, 6, nullptr, 1, &k4, 0, 60, 0, status_cb, nullptr, deleted_cb);
                     },
                     "pcp: map: external_addr: family mismatch 2 != 10"},
        refusal_case{"peer_internal_mismatch",
                     [](pcpc_ctx *, pcpc_ctx *v6) {
                       return pcpc_peer_alloc(v6, 6, &k4, 1, nullptr, 0, &k6, 2, 60, 0, status_cb, nullptr, deleted_cb);
                     },
                     "pcp: peer: internal_addr: family mismatch 2 != 10"},
        refusal_case{"peer_remote_mismatch_after_first_address_chose",
                     [](pcpc_ctx *, pcpc_ctx *) {
                       // The internal address decides the family; the remote
                       // one is only compared with it.
                       return pcpc_peer_alloc(nullptr, 6, &k4, 1, nullptr, 0, &k6, 2, 60, 0, status_cb, nullptr,
                                              deleted_cb);
                     },
                     "pcp: peer: remote_addr: family mismatch 10 != 2"}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Alloc, CacheExhaustedIsReported) {
  zvtest::LogCapture log;
  long live = zvrt_alloc_live();
  inaddr in = addr("10.0.0.1");
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(pcpc_map_alloc(nullptr, 6, &in, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb), nullptr);
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(pcpc_peer_alloc(nullptr, 6, &in, 1, nullptr, 0, &in, 2, 60, 0, status_cb, nullptr, deleted_cb), nullptr);
  zvrt_alloc_fail_nth(0);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"pcpc_map_alloc: alloc() failed", "pcpc_peer_alloc: alloc() failed"}));
  EXPECT_EQ(zvrt_alloc_live(), live);
  EXPECT_TRUE(list_of(v4).empty());
}

// A PEER item keeps its remote in the extra record: without memory for
// it the item is not made, and nothing is left behind.
TEST_F(Alloc, PeerWithoutMemoryForItsRemoteIsNotMade) {
  zvtest::LogCapture log;
  long live = zvrt_alloc_live();
  inaddr in = addr("10.0.0.1");
  zvrt_alloc_fail_nth(2);
  EXPECT_EQ(pcpc_peer_alloc(nullptr, 6, &in, 1, nullptr, 0, &in, 2, 60, 0, status_cb, nullptr, deleted_cb), nullptr);
  zvrt_alloc_fail_nth(0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("pcpc_peer_alloc: PEER tcp [10.0.0.1]:1 -> ", 0), 0u) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(": alloc() failed"), std::string::npos) << log.lines()[0];
  EXPECT_EQ(zvrt_alloc_live(), live);
  EXPECT_TRUE(list_of(v4).empty());
}

// What a plain MAP item never uses lives in an extra record made on first
// use. Each setter that needs it fails cleanly without memory for it: -1,
// logged, the item as it was, nothing left behind; with memory it works.
struct extra_case {
  const char *name;
  std::function<int(pcpitem *)> set;
  std::function<bool(const pcpitem *)> took;  // the setting is in place
  const char *fn;                             // name in the failure message
};
void PrintTo(const extra_case &c, std::ostream *os) {
  *os << c.name;
}
class AllocExtra : public ContextTest, public testing::WithParamInterface<extra_case> {};

TEST_P(AllocExtra, MadeOnFirstUseAndRefusedCleanlyWithoutMemory) {
  const extra_case &c = GetParam();
  pcpitem *item = map("10.0.0.1", 80, 6);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->extra, nullptr) << "a plain MAP item has none";
  const long live = zvrt_alloc_live();
  {
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(1);
    EXPECT_EQ(c.set(item), -1);
    zvrt_alloc_fail_nth(0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{std::string(c.fn) + ": " + pcpc_item_name(item) + ": alloc() failed"});
  }
  EXPECT_EQ(item->extra, nullptr);
  EXPECT_FALSE(c.took(item));
  EXPECT_EQ(zvrt_alloc_live(), live);
  EXPECT_EQ(c.set(item), 0);
  EXPECT_NE(item->extra, nullptr);
  EXPECT_TRUE(c.took(item));
  pcpc_item_free(item);
  EXPECT_EQ(zvrt_alloc_live(), live - 1) << "the record and its extra went";
}

int g_sockref_target;

INSTANTIATE_TEST_SUITE_P(
    Setters, AllocExtra,
    testing::Values(extra_case{"desc", [](pcpitem *i) { return pcpc_item_set_desc(i, "camera", 0); },
                               [](const pcpitem *i) { return std::string(pcpc_item_get_desc(i)) == "camera"; },
                               "pcpc_item_set_desc"},
                    extra_case{"caddr",
                               [](pcpitem *i) {
                                 inaddr c = addr("10.0.0.9");
                                 return pcpc_item_set_caddr(i, &c);
                               },
                               [](const pcpitem *i) { return pcpc_extra(i).caddr_set != 0; }, "pcpc_item_set_caddr"},
                    extra_case{"portrange", [](pcpitem *i) { return pcpc_map_set_portrange(i, 4, 0); },
                               [](const pcpitem *i) { return pcpc_map_get_portrange(i) == 4; },
                               "pcpc_map_set_portrange"},
                    extra_case{"parity_of_one_port", [](pcpitem *i) { return pcpc_map_set_portrange(i, 1, 1); },
                               [](const pcpitem *i) { return pcpc_extra(i).portset_parity_wanted != 0; },
                               "pcpc_map_set_portrange"},
                    extra_case{"wanted_external",
                               [](pcpitem *i) {
                                 inaddr e = addr("203.0.113.9");
                                 return pcpc_item_set_wanted_external(i, &e, 7000);
                               },
                               [](const pcpitem *i) {
                                 inaddr e{};
                                 uint16_t port = 0;
                                 pcpc_item_get_wanted_external(i, &e, &port);
                                 return text(*pcpc_item_wanted_eaddr(i)) == "[203.0.113.9]" && port == 7000;
                               },
                               "pcpc_item_set_wanted_external"},
                    extra_case{"sockref", [](pcpitem *i) { return pcpc_item_set_sockref(i, &g_sockref_target); },
                               [](const pcpitem *i) { return pcpc_item_get_sockref(i) == &g_sockref_target; },
                               "pcpc_item_set_sockref"}),
    [](const auto &tp) { return std::string(tp.param.name); });

// A wanted external address is kept in the extra record, the unspecified
// one is not; without memory for the record the item is not made.
TEST_F(Alloc, AWantedExternalAddressIsKeptAside) {
  inaddr in = addr("10.0.0.1"), any = addr("0.0.0.0"), ext = addr("203.0.113.9");
  pcpitem *plain = pcpc_map_alloc(v4, 6, &in, 80, &any, 0, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->extra, nullptr);
  EXPECT_EQ(text(*pcpc_item_wanted_eaddr(plain)), "[0.0.0.0]");
  EXPECT_TRUE(pcpaddr_is_v4mapped(pcpc_item_wanted_eaddr(plain)));
  const long live = zvrt_alloc_live();
  {
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(2);
    EXPECT_EQ(pcpc_map_alloc(v4, 6, &in, 81, &ext, 0, 60, 0, status_cb, nullptr, deleted_cb), nullptr);
    zvrt_alloc_fail_nth(0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("pcpc_map_alloc: MAP tcp [10.0.0.1]:81 ", 0), 0u) << log.lines()[0];
  }
  EXPECT_EQ(zvrt_alloc_live(), live);
  EXPECT_EQ(list_of(v4).size(), 1u);
  pcpitem *wanting = pcpc_map_alloc(v4, 6, &in, 81, &ext, 0, 60, 0, status_cb, nullptr, deleted_cb);
  ASSERT_NE(wanting, nullptr);
  EXPECT_NE(wanting->extra, nullptr);
  EXPECT_EQ(text(*pcpc_item_wanted_eaddr(wanting)), "[203.0.113.9]");
}

// Settings that hold nothing need no extra record.
TEST_F(Alloc, EmptySettingsMakeNoExtraRecord) {
  pcpitem *item = map("10.0.0.1", 80, 6);
  ASSERT_NE(item, nullptr);
  zvrt_alloc_fail_all(1);
  EXPECT_EQ(pcpc_item_set_desc(item, nullptr, 0), 0);
  EXPECT_EQ(pcpc_item_set_desc(item, "", 0), 0);
  EXPECT_EQ(pcpc_map_set_portrange(item, 1, 0), 0);
  EXPECT_EQ(pcpc_map_set_portrange(item, 0, 0), 0);
  EXPECT_EQ(pcpc_item_set_sockref(item, nullptr), 0);
  pcpc_map_delete_all_filter(item);
  zvrt_alloc_fail_all(0);
  EXPECT_EQ(item->extra, nullptr);
  EXPECT_EQ(pcpc_item_get_filter_version(item), 0u);
}

TEST_F(Alloc, RefusedItemGoesBackToTheCache) {
  long live = zvrt_alloc_live();
  zvtest::LogCapture log;
  EXPECT_EQ(pcpc_map_alloc(v4, 6, &k6, 1, nullptr, 0, 60, 0, status_cb, nullptr, deleted_cb), nullptr);
  EXPECT_EQ(zvrt_alloc_live(), live);
}

}  // namespace
