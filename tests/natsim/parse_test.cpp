// natsim's reading of netlink messages: every field of the commands, the
// required attributes and sizes, nests, the family lookup, and messages
// cut short or running past their end.
#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <cerrno>
#include <functional>
#include <string>

#include "natsim_support.h"

namespace natsimtest {
namespace {

using natsim::Message;
using natsim::MessageKind;
using natsim::parse_message;

TEST(NatsimParse, MapWithEveryAttribute) {
  zvtest::NlMessage m = command(natsim::kCmdMap);
  map_base(m, 3600, "192.168.1.1", 0x21, 17, 5060, 6060, "203.0.113.9");
  const Addr third = addr("192.168.1.7"), f1 = addr("198.51.100.0"), f2 = addr("2001:db8::");
  m.u16(12, 3).flag(13).flag(14).put(15, third.data(), 16);
  m.begin_nest(16);
  m.begin_nest(1).u8(1, 0).end_nest();  // clearing entry
  m.begin_nest(2).u8(1, 96 + 24);
  net_port(m, 2, 443).put(3, f1.data(), 16).end_nest();
  m.begin_nest(3).u8(1, 32).put(3, f2.data(), 16).end_nest();  // no port member: every port
  m.end_nest();
  m.put(17, "web", 3).u8(18, 4);
  m.begin_nest(19).u16(1, 8);
  net_port(m, 2, 5060).flag(3).end_nest();
  m.u8(20, 120).u32(21, 77).flag(22).flag(23);
  const Message msg = parse_message(finish(m));
  ASSERT_EQ(msg.kind, MessageKind::kCommand) << msg.problem;
  const natsim::Request &r = msg.request;
  EXPECT_EQ(r.seq, 7u);
  EXPECT_EQ(r.port, 1234u);
  EXPECT_EQ(r.command, natsim::kCmdMap);
  EXPECT_EQ(r.lifetime, 3600u);
  EXPECT_EQ(r.address, addr("192.168.1.1"));
  EXPECT_EQ(r.nonce, nonce(0x21));
  EXPECT_EQ(r.protocol, 17);
  EXPECT_EQ(r.internal_port, 5060);
  EXPECT_EQ(r.suggested_port, 6060);
  EXPECT_EQ(r.suggested_addr, addr("203.0.113.9"));
  EXPECT_EQ(r.ifacenr, 3);
  EXPECT_TRUE(r.use_ifaceaddr);
  EXPECT_TRUE(r.prefer_failure);
  EXPECT_EQ(r.third_party, third);
  ASSERT_TRUE(r.has_filters);
  ASSERT_EQ(r.filters.size(), 3u);
  EXPECT_TRUE(r.filters[0].clear);
  EXPECT_EQ(r.filters[1], (natsim::Filter{false, 120, 443, f1}));
  EXPECT_EQ(r.filters[2], (natsim::Filter{false, 32, 0, f2}));
  EXPECT_EQ(r.description, "web");
  EXPECT_EQ(r.itemtype, 4);
  EXPECT_EQ(r.port_set, (natsim::PortSet{8, 5060, true}));
  EXPECT_EQ(r.prefix_length, 120);
  EXPECT_EQ(r.uniqid, 77u);
  EXPECT_TRUE(r.only_local);
  EXPECT_TRUE(r.ignore_proxy_errors);
}

TEST(NatsimParse, PeerAndAnnounce) {
  zvtest::NlMessage p = command(natsim::kCmdPeer);
  map_base(p, 600, "2001:db8::1", 0x31, 6, 22);
  const Addr remote = addr("2001:db8:9::5");
  net_port(p, 10, 2222).put(11, remote.data(), 16);
  Message msg = parse_message(finish(p));
  ASSERT_EQ(msg.kind, MessageKind::kCommand) << msg.problem;
  EXPECT_EQ(msg.request.remote_port, 2222);
  EXPECT_EQ(msg.request.remote_addr, remote);
  EXPECT_FALSE(msg.request.has_filters);

  zvtest::NlMessage a = command(natsim::kCmdAnnounce);
  const Addr ctx = addr("192.168.1.1");
  a.u32(1, 0).put(2, ctx.data(), 16);
  msg = parse_message(finish(a));
  ASSERT_EQ(msg.kind, MessageKind::kCommand) << msg.problem;
  EXPECT_EQ(msg.request.address, ctx);
}

// Commands the family refuses, with the error the kernel would give.
struct Refusal {
  const char *name;
  std::function<bytes()> make;
  int error;
};

bytes without(uint16_t skip) {
  zvtest::NlMessage m = command(natsim::kCmdPeer);
  const Addr a = addr("192.168.1.1");
  const natsim::Nonce n = nonce(1);
  const uint16_t port = htons(80);
  for (uint16_t t : std::initializer_list<uint16_t>{1, 2, 5, 6, 7, 8, 9, 10, 11}) {
    if (t == skip) continue;
    switch (t) {
      case 1:
        m.u32(1, 60);
        break;
      case 5:
        m.put(5, n.data(), 12);
        break;
      case 6:
        m.u8(6, 6);
        break;
      case 7:
      case 8:
      case 10:
        m.put(t, &port, 2);
        break;
      default:
        m.put(t, a.data(), 16);
    }
  }
  return finish(m);
}

TEST(NatsimParse, RefusedCommands) {
  std::vector<Refusal> cases;
  for (uint16_t t : std::initializer_list<uint16_t>{1, 2, 5, 6, 7, 8, 9, 10, 11})
    cases.push_back({"missing attribute", [t] { return without(t); }, -EINVAL});
  auto with_attr = [](uint16_t type, size_t len) {
    return [type, len] {
      zvtest::NlMessage m = command(natsim::kCmdMap);
      map_base(m, 60, "192.168.1.1", 1, 6, 80);
      bytes payload(len, 0);
      m.put(type, payload.data(), len);
      return finish(m);
    };
  };
  cases.push_back({"lifetime of 3 bytes", with_attr(1, 3), -EINVAL});
  cases.push_back({"nonce of 11 bytes", with_attr(5, 11), -EINVAL});
  cases.push_back({"protocol of 2 bytes", with_attr(6, 2), -EINVAL});
  cases.push_back({"flag with a payload", with_attr(14, 1), -EINVAL});
  cases.push_back({"third party of 4 bytes", with_attr(15, 4), -EINVAL});
  cases.push_back({"unknown command",
                   [] {
                     zvtest::NlMessage m = command(9);
                     return finish(m.u32(1, 0));
                   },
                   -EOPNOTSUPP});
  cases.push_back({"another family's type",
                   [] {
                     zvtest::NlMessage m(0x55, 1, 1, 0, NLM_F_REQUEST);
                     return finish(m);
                   },
                   -EOPNOTSUPP});
  cases.push_back({"attribute past the end",
                   [] {
                     bytes b = map_cmd(60, 80);
                     const uint16_t len = 200;
                     std::memcpy(b.data() + 20, &len, 2);
                     return b;
                   },
                   -EINVAL});
  cases.push_back({"attribute shorter than its header",
                   [] {
                     bytes b = map_cmd(60, 80);
                     const uint16_t len = 3;
                     std::memcpy(b.data() + 20, &len, 2);
                     return b;
                   },
                   -EINVAL});
  cases.push_back({"filter entry without address",
                   [] {
                     zvtest::NlMessage m = command(natsim::kCmdMap);
                     map_base(m, 60, "192.168.1.1", 1, 6, 80);
                     m.begin_nest(16).begin_nest(1).u8(1, 120).end_nest().end_nest();
                     return finish(m);
                   },
                   -EINVAL});
  cases.push_back({"filter address of 4 bytes",
                   [] {
                     zvtest::NlMessage m = command(natsim::kCmdMap);
                     map_base(m, 60, "192.168.1.1", 1, 6, 80);
                     m.begin_nest(16).begin_nest(1).u8(1, 120).u32(3, 0).end_nest().end_nest();
                     return finish(m);
                   },
                   -EINVAL});
  cases.push_back({"port set without first port",
                   [] {
                     zvtest::NlMessage m = command(natsim::kCmdMap);
                     map_base(m, 60, "192.168.1.1", 1, 6, 80);
                     m.begin_nest(19).u16(1, 4).end_nest();
                     return finish(m);
                   },
                   -EINVAL});
  cases.push_back({"no generic-netlink header",
                   [] {
                     zvtest::NlMessage m = command(natsim::kCmdMap);
                     bytes b = finish(m);
                     b.resize(16);
                     const uint32_t len = 16;
                     std::memcpy(b.data(), &len, 4);
                     return b;
                   },
                   -EINVAL});
  for (const Refusal &c : cases) {
    const Message msg = parse_message(c.make());
    EXPECT_EQ(msg.kind, MessageKind::kRefused) << c.name;
    EXPECT_EQ(msg.error, c.error) << c.name << ": " << msg.problem;
    EXPECT_FALSE(msg.problem.empty()) << c.name;
    ASSERT_EQ(msg.header.size(), 16u) << c.name;
  }
}

TEST(NatsimParse, PassedOverAndIgnored) {
  // Types above the family's last one are passed over; the nested flag of
  // a nest's type is no part of the type.
  zvtest::NlMessage m = command(natsim::kCmdMap);
  map_base(m, 60, "192.168.1.1", 1, 6, 80).u32(40, 5).u32(0, 9);
  m.begin_nest(16).begin_nest(1).u8(1, 0).end_nest().end_nest();
  Message msg = parse_message(finish(m));
  ASSERT_EQ(msg.kind, MessageKind::kCommand) << msg.problem;
  EXPECT_TRUE(msg.request.has_filters);
  ASSERT_EQ(msg.request.filters.size(), 1u);
  EXPECT_TRUE(msg.request.filters[0].clear);

  // A later attribute of a type replaces an earlier one.
  zvtest::NlMessage twice = command(natsim::kCmdMap);
  map_base(twice, 60, "192.168.1.1", 1, 6, 80).u32(1, 90);
  EXPECT_EQ(parse_message(finish(twice)).request.lifetime, 90u);

  // Not requests, or control messages: nothing to answer.
  zvtest::NlMessage reply = command(natsim::kCmdMap, 0);
  map_base(reply, 60, "192.168.1.1", 1, 6, 80);
  EXPECT_EQ(parse_message(finish(reply)).kind, MessageKind::kIgnored);
  zvtest::NlMessage error(NLMSG_ERROR, 0, 0, 0, NLM_F_REQUEST);
  EXPECT_EQ(parse_message(finish(error)).kind, MessageKind::kIgnored);
  EXPECT_EQ(parse_message(bytes(12, 0)).kind, MessageKind::kIgnored);
}

TEST(NatsimParse, FamilyLookup) {
  auto lookup = [](const char *name, bool with_name = true) {
    zvtest::NlMessage m(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, 0, NLM_F_REQUEST | NLM_F_ACK);
    if (with_name) m.put(CTRL_ATTR_FAMILY_NAME, name, std::strlen(name) + 1);
    return parse_message(finish(m));
  };
  Message pcp = lookup("pcp");
  ASSERT_EQ(pcp.kind, MessageKind::kLookup);
  EXPECT_EQ(pcp.family_name, "pcp");
  EXPECT_EQ(pcp.seq, 7u);
  EXPECT_TRUE(pcp.flags & NLM_F_ACK);
  EXPECT_EQ(lookup("nl80211").family_name, "nl80211");
  EXPECT_EQ(lookup("", false).kind, MessageKind::kRefused);
}

// Every shorter length of a full command, as the length field and as the
// bytes there are: refused or taken, never read past (the sanitizer twin
// checks the reading).
TEST(NatsimParse, EveryShorterLength) {
  zvtest::NlMessage m = command(natsim::kCmdMap);
  map_base(m, 3600, "192.168.1.1", 0x21, 17, 5060);
  m.begin_nest(16).begin_nest(1).u8(1, 120);
  const Addr f = addr("198.51.100.0");
  m.put(3, f.data(), 16).end_nest().end_nest();
  m.begin_nest(19).u16(1, 8);
  net_port(m, 2, 5060).end_nest();
  m.put(17, "description", 11);
  const bytes full = finish(m);
  ASSERT_EQ(parse_message(full).kind, MessageKind::kCommand);
  for (size_t len = 0; len < full.size(); ++len) {
    bytes cut(full.begin(), full.begin() + static_cast<long>(len));
    if (len >= 4) {
      const uint32_t l = static_cast<uint32_t>(len);
      std::memcpy(cut.data(), &l, 4);
    }
    const Message msg = parse_message(cut);
    if (len >= 16) {
      EXPECT_NE(msg.kind, MessageKind::kIgnored) << len;
    }
  }
}

TEST(NatsimParse, DatagramOfSeveralMessages) {
  bytes d = map_cmd(60, 80, 1);
  d.resize((d.size() + 3) & ~size_t{3}, 0);
  const bytes second = map_cmd(60, 81, 2);
  d.insert(d.end(), second.begin(), second.end());
  d.resize((d.size() + 3) & ~size_t{3}, 0);
  bytes third = map_cmd(60, 82, 3);
  const uint32_t too_long = static_cast<uint32_t>(third.size() + 8);
  std::memcpy(third.data(), &too_long, 4);
  d.insert(d.end(), third.begin(), third.end());
  const auto parts = natsim::split_datagram(d);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parse_message(parts[0]).request.internal_port, 80);
  EXPECT_EQ(parse_message(parts[1]).request.internal_port, 81);
}

// Replies and announcements as the library reads them: the layout of
// the tests' own encoder, byte for byte.
TEST(NatsimEncode, ReplyAndAnnouncementLayout) {
  natsim::Reply r;
  r.command = natsim::kCmdMap;
  r.seq = 9;
  r.port = 4321;
  r.lifetime = 120;
  r.address = addr("192.168.1.1");
  r.result = 0;
  r.epoch = 55;
  r.nonce = nonce(0x40);
  r.protocol = 6;
  r.internal_port = 8080;
  r.external_port = 18080;
  r.external_addr = addr("203.0.113.1");
  r.third_party = addr("192.168.1.2");
  r.port_set = natsim::PortSet{4, 8080, true};
  r.prefix_length = 128;
  r.proxy_error_ignored = true;
  r.ifacenr = 2;
  zvtest::NlMessage want(natsim::kFamilyId, natsim::kCmdMap, 1, 0, 0);
  want.u32(1, 120).put(2, r.address.data(), 16).u8(3, 0).u32(4, 55).put(5, r.nonce.data(), 12).u8(6, 6);
  net_port(want, 7, 8080);
  net_port(want, 8, 18080).put(9, r.external_addr.data(), 16).put(15, r.third_party->data(), 16);
  want.begin_nest(19).u16(1, 4);
  net_port(want, 2, 8080).flag(3).end_nest();
  want.u8(20, 128).flag(24).u16(12, 2);
  EXPECT_EQ(natsim::encode_reply(r), finish(want, 9, 4321));

  zvtest::NlMessage ann(natsim::kFamilyId, natsim::kCmdAnnounce, 1, 0, 0);
  const Addr any4 = addr("::ffff:0.0.0.0");
  ann.u32(1, 0).put(2, any4.data(), 16).u8(3, 0).u32(4, 3);
  EXPECT_EQ(natsim::encode_announcement(any4, 3), finish(ann, 0, 0));
}

}  // namespace
}  // namespace natsimtest
