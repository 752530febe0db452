// Replies of the kernel: rebuilt as PCP answers they have the effect a UDP
// answer of the same content has; the reply's optional attributes become
// the options the item takes; answers find only their own item.
#include "nl_support.h"
#include "wire/codec.h"

namespace {

using namespace zvnl;
using zvitems::callback_log;
using zvitems::paddr;

const pcpaddr EXTERNAL = paddr("198.51.100.77");

// A PCP answer written here from RFC 6887 (big-endian numbers, ports and
// addresses as the item holds them), for the UDP side of a comparison.
class pcp_answer {
 public:
  pcp_answer(uint8_t opcode, uint8_t result, uint32_t lifetime, uint32_t epoch) : b_(24, 0) {
    b_[0] = 2;
    b_[1] = static_cast<uint8_t>(0x80 | opcode);
    b_[3] = result;
    be32(4, lifetime);
    be32(8, epoch);
  }
  pcp_answer &map_data(const pcpitem *item, uint16_t eport_host, const pcpaddr &eaddr) {
    append(item->nonce, 12);
    b_.push_back(item->protocol);
    b_.insert(b_.end(), 3, 0);
    append(&item->iport, 2);
    b_.push_back(static_cast<uint8_t>(eport_host >> 8));
    b_.push_back(static_cast<uint8_t>(eport_host));
    append(eaddr.b, 16);
    return *this;
  }
  pcp_answer &option(uint8_t code, bytes data) {
    b_.push_back(code);
    b_.push_back(0);
    b_.push_back(static_cast<uint8_t>(data.size() >> 8));
    b_.push_back(static_cast<uint8_t>(data.size()));
    b_.insert(b_.end(), data.begin(), data.end());
    b_.resize((b_.size() + 3) & ~size_t{3}, 0);
    return *this;
  }
  const bytes &data() const { return b_; }

 private:
  void be32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void append(const void *p, size_t n) {
    const auto *c = static_cast<const uint8_t *>(p);
    b_.insert(b_.end(), c, c + n);
  }
  bytes b_;
};

// What an answer leaves in an item.
struct effect {
  uint32_t state, lifetime;
  uint8_t result_code;
  uint16_t eport;
  bytes eaddr;
  uint16_t portset_got, portset_first;
  uint8_t portset_parity_got, reply_prefixlen, proxy_error_ignored, used_ifacenr_set;
  uint16_t used_ifacenr;
  bool operator==(const effect &) const = default;
};
effect effect_of(const pcpitem *i) {
  return {i->state,
          i->lifetime,
          i->result_code,
          i->eport,
          of(i->eaddr),
          pcpc_extra(i).portset_got,
          pcpc_extra(i).portset_first,
          pcpc_extra(i).portset_parity_got,
          i->reply_prefixlen,
          i->proxy_error_ignored,
          static_cast<uint8_t>((i->ifaceflags & PCPC_IFACE_USED_IFACENR) != 0),
          i->used_ifacenr};
}
void PrintTo(const effect &e, std::ostream *os) {
  *os << "state " << e.state << " lifetime " << e.lifetime << " result " << int(e.result_code) << " eport "
      << ntohs(e.eport) << " portset " << e.portset_got << "/" << ntohs(e.portset_first) << "/"
      << int(e.portset_parity_got) << " prefix " << int(e.reply_prefixlen) << " pei " << int(e.proxy_error_ignored)
      << " ifacenr " << int(e.used_ifacenr_set) << ":" << e.used_ifacenr;
}

class NlReply : public NlThreadTest {
 protected:
  // A MAP item of the IPv4 context that waits for its answer.
  pcpitem *waiting_map(uint16_t iport, uint32_t nonce0) {
    pcpitem *item = map_item(iport);
    pcpc_item_set_nonce(item, nonce0, 2, 3);
    EXPECT_EQ(pcpc_item_activate(item), 0);
    next_request();
    return item;
  }
};

TEST_F(NlReply, MapReplyMakesTheItemActiveWithTheExternalEndpoint) {
  on_thread([&] {
    pcpitem *item = waiting_map(5000, 1);
    ASSERT_EQ(item->state, PCPC_STATE_ACTIVATING);
    zvtest::NlMessage m = reply(2, standin.get());
    standard(m, 1200, v4->local_addr, 0, 4711);
    map_part(m, item, 40000, EXTERNAL);
    EXPECT_EQ(handle(m.bytes()), 0);
    EXPECT_EQ(item->state, PCPC_STATE_ACTIVE);
    EXPECT_EQ(item->lifetime, 1200u);
    EXPECT_EQ(item->eport, htons(40000));
    EXPECT_EQ(of(item->eaddr), of(EXTERNAL));
    inaddr ext{};
    uint16_t ext_port = 0;
    EXPECT_EQ(pcpc_item_get_external(item, &ext, &ext_port), 0);
    EXPECT_EQ(ext_port, 40000);
    EXPECT_EQ(callback_log::get().count("status", item), 1);
    EXPECT_EQ(callback_log::get().calls.back().result, PCPRESULT_OK);
    // The answer's epoch went through the epoch check of the item's context.
    EXPECT_EQ(v4->epoch_known, 1u);
    EXPECT_EQ(v4->server_epoch, 4711u);
    EXPECT_EQ(v6->epoch_known, 0u);
  });
}

// The same content through both paths: a netlink reply for one item and
// the PCP answer of the UDP path for its twin leave the same state.
struct twin_case {
  const char *name;
  uint8_t result;
  std::function<void(zvtest::NlMessage &)> nl_options;
  std::function<void(pcp_answer &)> pcp_options;
};
void PrintTo(const twin_case &c, std::ostream *os) {
  *os << c.name;
}

const twin_case TWIN_CASES[] = {
    {"no_options", 0, [](zvtest::NlMessage &) {}, [](pcp_answer &) {}},
    {"port_set", 0, [](zvtest::NlMessage &m) { m.begin_nest(19).u16(1, 8).u16(2, htons(5000)).flag(3).end_nest(); },
     [](pcp_answer &a) {
       a.option(130, {0, 8, 0x13, 0x88, 1});
     }},
    {"port_set_without_members", 0, [](zvtest::NlMessage &m) { m.begin_nest(19).end_nest(); },
     [](pcp_answer &a) {
       a.option(130, {0, 0, 0, 0, 0});
     }},
    {"prefix_length", 0, [](zvtest::NlMessage &m) { m.u8(20, 120); }, [](pcp_answer &a) { a.option(100, {120}); }},
    {"proxy_error_ignored", 0, [](zvtest::NlMessage &m) { m.flag(24); }, [](pcp_answer &a) { a.option(101, {}); }},
    {"used_interface", 0, [](zvtest::NlMessage &m) { m.u16(12, 9); },
     [](pcp_answer &a) {
       uint16_t nr = 9;
       a.option(102, bytes(reinterpret_cast<uint8_t *>(&nr), reinterpret_cast<uint8_t *>(&nr) + 2));
     }},
    {"third_party_is_passed_over", 0, [](zvtest::NlMessage &m) { m.put(15, paddr("192.168.1.9").b, 16); },
     [](pcp_answer &a) { a.option(1, of(paddr("192.168.1.9"))); }},
    {"all_options", 0,
     [](zvtest::NlMessage &m) {
       m.u16(12, 3).flag(24).u8(20, 100).begin_nest(19).u16(1, 2).u16(2, htons(5000)).end_nest();
     },
     [](pcp_answer &a) {
       uint16_t nr = 3;
       a.option(130, {0, 2, 0x13, 0x88, 0})
           .option(100, {100})
           .option(101, {})
           .option(102, bytes(reinterpret_cast<uint8_t *>(&nr), reinterpret_cast<uint8_t *>(&nr) + 2));
     }},
    {"short_term_error", 8, [](zvtest::NlMessage &) {}, [](pcp_answer &) {}},
    {"long_term_error", 12, [](zvtest::NlMessage &) {}, [](pcp_answer &) {}},
};

class NlReplyTwins : public NlReply, public testing::WithParamInterface<twin_case> {};

TEST_P(NlReplyTwins, SameEffectAsTheUdpAnswer) {
  on_thread([&] {
    const twin_case &c = GetParam();
    pcpitem *by_netlink = waiting_map(5000, 100);
    pcpitem *by_udp = waiting_map(5000, 200);
    // Both get the context's first epoch, so that the epoch check takes the
    // same branch for each.
    zvtest::NlMessage m = reply(2, standin.get());
    standard(m, 900, v4->local_addr, c.result, 500);
    map_part(m, by_netlink, 41000, EXTERNAL);
    c.nl_options(m);
    EXPECT_EQ(handle(m.bytes()), 0);
    const uint32_t epoch_known = v4->epoch_known;
    v4->epoch_known = 0;

    pcp_answer a(1, c.result, 900, 500);
    a.map_data(by_udp, 41000, EXTERNAL);
    c.pcp_options(a);
    pcpc_answer_map(v4->transport->items, a.data().data(), a.data().size());
    EXPECT_EQ(v4->epoch_known, epoch_known);

    // The callbacks each item got, in order.
    auto calls_of = [](pcpitem *item) {
      std::vector<std::pair<std::string, int>> out;
      for (const auto &call : callback_log::get().calls)
        if (call.item == item) out.emplace_back(call.what, call.result);
      return out;
    };
    EXPECT_EQ(calls_of(by_netlink), calls_of(by_udp));
    // An item that ended is gone: only its callbacks tell.
    const bool gone = callback_log::get().count("deleted", by_netlink) + callback_log::get().count("deleted", by_udp);
    if (!gone) {
      EXPECT_EQ(effect_of(by_netlink), effect_of(by_udp));
    }
    if (c.result == 0) {
      EXPECT_EQ(by_netlink->state, PCPC_STATE_ACTIVE);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, NlReplyTwins, testing::ValuesIn(TWIN_CASES),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(NlReply, ProxyErrorIgnoredFollowsEachReply) {
  on_thread([&] {
    pcpitem *item = waiting_map(5000, 1);
    zvtest::NlMessage with = reply(2, standin.get());
    standard(with, 600, v4->local_addr, 0, 100);
    map_part(with, item, 5000, EXTERNAL).flag(24);
    ASSERT_EQ(handle(with.bytes()), 0);
    EXPECT_EQ(pcpc_item_proxy_error_ignored(item), 1);
    zvtest::NlMessage without = reply(2, standin.get());
    standard(without, 600, v4->local_addr, 0, 100);
    map_part(without, item, 5000, EXTERNAL);
    ASSERT_EQ(handle(without.bytes()), 0);
    EXPECT_EQ(pcpc_item_proxy_error_ignored(item), 0);
    // The second answer changed the mark: the changed callback says so.
    EXPECT_EQ(callback_log::get().count("changed", item), 1);
  });
}

TEST_F(NlReply, PortSetAndPrefixFromTheReply) {
  on_thread([&] {
    pcpitem *item = waiting_map(6000, 1);
    ASSERT_EQ(pcpc_map_set_portrange(item, 16, 1), 0);  // a set is taken only when asked for
    zvtest::NlMessage m = reply(2, standin.get());
    standard(m, 600, v4->local_addr, 0, 100);
    // Members beyond 3 are passed over; a later one of a type replaces an
    // earlier one.
    map_part(m, item, 6000, EXTERNAL)
        .begin_nest(19)
        .u16(1, 99)
        .u16(7, 1)
        .u16(1, 16)
        .u16(2, htons(6000))
        .flag(3)
        .end_nest()
        .u8(20, 104)
        .u16(12, 0x0102);
    ASSERT_EQ(handle(m.bytes()), 0);
    uint16_t size = 0, first = 0;
    int parity = 0;
    EXPECT_EQ(pcpc_item_get_portset(item, &size, &first, &parity), 0);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(first, 6000);
    EXPECT_EQ(parity, 1);
    EXPECT_EQ(pcpc_map_get_internal_reply_prefixlen(item), 8);
    EXPECT_EQ(item->used_ifacenr, 0x0102);
    EXPECT_NE(item->ifaceflags & PCPC_IFACE_USED_IFACENR, 0);
  });
}

TEST_F(NlReply, PeerReplyMatchesByTheRemoteEndpoint) {
  on_thread([&] {
    pcpitem *item = peer_item(5060, "198.51.100.20", 5061);
    ASSERT_EQ(pcpc_item_activate(item), 0);
    next_request();
    auto peer_reply = [&](const char *remote, uint16_t rport) {
      zvtest::NlMessage m = reply(3, standin.get());
      standard(m, 300, v4->local_addr, 0, 100);
      map_part(m, item, 30000, EXTERNAL).u16(10, htons(rport)).put(11, paddr(remote).b, 16).flag(24).u16(12, 5);
      return m.bytes();
    };
    EXPECT_EQ(handle(peer_reply("198.51.100.21", 5061)), 0);
    EXPECT_EQ(handle(peer_reply("198.51.100.20", 5062)), 0);
    EXPECT_EQ(item->state, PCPC_STATE_ACTIVATING);
    EXPECT_EQ(handle(peer_reply("198.51.100.20", 5061)), 0);
    EXPECT_EQ(item->state, PCPC_STATE_ACTIVE);
    EXPECT_EQ(item->eport, htons(30000));
    EXPECT_EQ(of(item->eaddr), of(EXTERNAL));
    EXPECT_EQ(item->proxy_error_ignored, 1);
    EXPECT_EQ(item->used_ifacenr, 5);
  });
}

TEST_F(NlReply, NonceOfAnotherItemDoesNotMatch) {
  on_thread([&] {
    pcpitem *a = waiting_map(7000, 0xa);
    pcpitem *b = waiting_map(7000, 0xb);
    pcpitem *other_port = waiting_map(7001, 0xa);
    zvtest::NlMessage m = reply(2, standin.get());
    standard(m, 600, v4->local_addr, 0, 100);
    map_part(m, b, 7000, EXTERNAL);
    ASSERT_EQ(handle(m.bytes()), 0);
    EXPECT_EQ(a->state, PCPC_STATE_ACTIVATING);
    EXPECT_EQ(b->state, PCPC_STATE_ACTIVE);
    EXPECT_EQ(other_port->state, PCPC_STATE_ACTIVATING);
    // A nonce no item has changes nothing.
    pcpc_item_set_nonce(b, 0xc, 2, 3);
    zvtest::NlMessage none = reply(2, standin.get());
    standard(none, 600, v4->local_addr, 8, 100);
    map_part(none, b, 7000, EXTERNAL);
    pcpc_item_set_nonce(b, 0xb, 2, 3);
    callback_log::get() = {};
    ASSERT_EQ(handle(none.bytes()), 0);
    EXPECT_EQ(b->state, PCPC_STATE_ACTIVE);
    EXPECT_TRUE(callback_log::get().calls.empty());
  });
}

// An item of the IPv6 context is found in the one list the two netlink
// contexts share.
TEST_F(NlReply, ItemOfTheOtherFamilyIsFoundInTheSharedList) {
  on_thread([&] {
    inaddr in = zvitems::addr("2001:db8::5");
    pcpitem *item =
        pcpc_map_alloc(v6, 6, &in, 443, nullptr, 0, 3600, 0, zvitems::status_cb, nullptr, zvitems::deleted_cb);
    ASSERT_EQ(pcpc_item_activate(item), 0);
    next_request();
    zvtest::NlMessage m = reply(2, standin.get());
    standard(m, 600, v6->local_addr, 0, 100);
    map_part(m, item, 443, paddr("2001:db8:ffff::1"));
    ASSERT_EQ(handle(m.bytes()), 0);
    EXPECT_EQ(item->state, PCPC_STATE_ACTIVE);
    EXPECT_EQ(v6->epoch_known, 1u);
    EXPECT_EQ(v4->epoch_known, 0u);
  });
}

TEST_F(NlReply, ReplyAfterBothContextsAreDestroyedIsDropped) {
  on_thread([&] {
    pcpitem *item = waiting_map(5000, 1);
    zvtest::NlMessage m = reply(2, standin.get());
    standard(m, 600, v4->local_addr, 0, 100);
    map_part(m, item, 5000, EXTERNAL);
    pcpc_destroy(v4);
    pcpc_destroy(v6);
    v4 = v6 = nullptr;
    zvrt_clock_advance(0);
    callback_log::get() = {};
    zvtest::LogCapture log;
    EXPECT_EQ(handle(m.bytes()), 0);
    EXPECT_TRUE(callback_log::get().calls.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  });
}

// A family with a header of its own: replies carry it before their
// attributes too.
class NlReplyFamilyHeader : public NlReply {
 protected:
  void SetUp() override {
    zvtest::NlFamily family;
    family.hdrsize = 4;
    start(family);
  }
};

TEST_F(NlReplyFamilyHeader, AttributesFollowTheFamilyHeader) {
  on_thread([&] {
    pcpitem *item = waiting_map(5000, 1);
    zvtest::NlMessage m = reply(2, standin.get());
    standard(m, 600, v4->local_addr, 0, 100);
    map_part(m, item, 5000, EXTERNAL);
    ASSERT_EQ(handle(m.bytes()), 0);
    EXPECT_EQ(item->state, PCPC_STATE_ACTIVE);
  });
}

// The whole way: the stand-in answers the MAP command the item sends, the
// thread's event loop delivers the reply to the handler.
TEST_F(NlReply, KernelAnswerOverTheSocket) {
  standin->set_responder([this](const zvtest::NlStandin::request &req) {
    std::vector<bytes> out;
    if (req.bytes.size() < 17 || req.bytes[16] != 2) return out;
    // Echo nonce, protocol and internal port of the command.
    zvtest::NlMessage m = reply(2, standin.get());
    m.u32(1, 1000).put(2, &req.bytes[20 + 8 + 4], 16).u8(3, 0).u32(4, 12345);
    size_t p = 20;
    while (p + 4 <= req.bytes.size()) {
      uint16_t len, type;
      std::memcpy(&len, &req.bytes[p], 2);
      std::memcpy(&type, &req.bytes[p + 2], 2);
      if (len < 4 || p + len > req.bytes.size()) break;
      if (type >= 5 && type <= 7) m.put(type, &req.bytes[p + 4], len - 4u);
      p += (len + 3u) & ~3u;
    }
    m.u16(8, htons(50000)).put(9, EXTERNAL.b, 16);
    out.push_back(m.bytes());
    return out;
  });
  on_thread([&] {
    pcpitem *item = map_item(5000);
    ASSERT_EQ(pcpc_item_activate(item), 0);
    for (int i = 0; i < 200 && item->state != PCPC_STATE_ACTIVE; i++) zvrt_loop_wait(10);
    EXPECT_EQ(item->state, PCPC_STATE_ACTIVE);
    EXPECT_EQ(item->eport, htons(50000));
    EXPECT_EQ(v4->server_epoch, 12345u);
  });
}

}  // namespace
