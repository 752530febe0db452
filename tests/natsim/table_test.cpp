// natsim's mapping table on injected time: grants, renewals, nonces,
// deletions, expiry, restart and its announcements, the knobs, external
// ports and port sets, filters, and the rule installer that every change
// of the MAP mappings waits for.
#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <cerrno>
#include <string>

#include "natsim/engine/table.h"
#include "natsim_support.h"
#include "pcpsim/engine/pcp_types.h"

namespace natsimtest {
namespace {

using natsim::EventKind;
using natsim::Mapping;
using natsim::Output;
using natsim::Time;

constexpr uint32_t kClient = 4242;

bytes nonce_bytes(uint8_t base) {
  const natsim::Nonce n = nonce(base);
  return bytes(n.begin(), n.end());
}

Time at(uint64_t sec) {
  return Time{sec, 0};
}

// The installer's calls and a switch to make it fail.
struct Rules {
  std::vector<std::vector<Mapping>> calls;
  bool fail = false;
  natsim::Installer installer() {
    return [this](const std::vector<Mapping> &maps, std::string &error) {
      calls.push_back(maps);
      if (fail) error = "no nft here";
      return !fail;
    };
  }
};

class NatsimTable : public testing::Test {
 protected:
  NatsimTable() : table(natsim::Config{}, at(100), rules.installer()) {
    table.knobs().min_lifetime = 10;
    table.knobs().max_lifetime = 3600;
  }

  // The only unicast message of the output, read.
  static Sent only_reply(const Output &out) {
    std::vector<Sent> replies;
    for (const natsim::Send &s : out.sends)
      if (!s.multicast) replies.push_back(Sent::read(s.bytes));
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Sent{} : replies.front();
  }
  static std::vector<std::string> actions(const Output &out) {
    std::vector<std::string> a;
    for (const natsim::Event &e : out.events)
      if (e.kind == EventKind::kMapping) a.push_back(e.text);
    return a;
  }
  Output send(const bytes &msg, uint64_t sec) { return table.receive(msg, kClient, at(sec)); }

  Rules rules;
  natsim::Table table;
};

TEST_F(NatsimTable, GrantRenewDelete) {
  Output out = send(map_cmd(600, 8080, 0x11), 100);
  Sent r = only_reply(out);
  EXPECT_EQ(r.type, natsim::kFamilyId);
  EXPECT_EQ(r.cmd, natsim::kCmdMap);
  EXPECT_EQ(r.seq, 7u);
  EXPECT_EQ(r.port, 1234u);
  EXPECT_EQ(r.u8(3), pcpsim::kSuccess);
  EXPECT_EQ(r.u32(1), 600u);
  EXPECT_EQ(r.u32(4), 0u);  // epoch
  EXPECT_EQ(r.port_attr(8), 8080);
  EXPECT_EQ(r.addr_attr(9), addr("203.0.113.1"));
  EXPECT_EQ(r.addr_attr(2), addr("192.168.1.1"));
  EXPECT_EQ(*r.attr(5), nonce_bytes(0x11));
  EXPECT_EQ(actions(out), std::vector<std::string>{"created"});
  ASSERT_EQ(rules.calls.size(), 1u);
  ASSERT_EQ(rules.calls[0].size(), 1u);
  EXPECT_EQ(rules.calls[0][0].internal_addr, addr("192.168.1.1"));
  EXPECT_EQ(rules.calls[0][0].external_port, 8080);

  // The same nonce renews: same port, later epoch, rules unchanged.
  out = send(map_cmd(600, 8080, 0x11), 130);
  r = only_reply(out);
  EXPECT_EQ(r.u32(4), 30u);
  EXPECT_EQ(r.port_attr(8), 8080);
  EXPECT_EQ(actions(out), std::vector<std::string>{"renewed"});
  EXPECT_EQ(rules.calls.size(), 1u);
  EXPECT_EQ(table.mappings().at(0).expires, 730u);

  // Another nonce is refused with the time left.
  r = only_reply(send(map_cmd(600, 8080, 0x51), 140));
  EXPECT_EQ(r.u8(3), pcpsim::kNotAuthorized);
  EXPECT_EQ(r.u32(1), 590u);

  // Lifetime 0 deletes, and the rules go with it.
  out = send(map_cmd(0, 8080, 0x11), 150);
  r = only_reply(out);
  EXPECT_EQ(r.u8(3), pcpsim::kSuccess);
  EXPECT_EQ(r.u32(1), 0u);
  EXPECT_EQ(r.port_attr(8), 8080);
  EXPECT_EQ(actions(out), std::vector<std::string>{"deleted"});
  ASSERT_EQ(rules.calls.size(), 2u);
  EXPECT_TRUE(rules.calls[1].empty());
  EXPECT_TRUE(table.mappings().empty());
  // Deleting what is not there succeeds and changes nothing.
  EXPECT_EQ(only_reply(send(map_cmd(0, 8080, 0x11), 151)).u8(3), pcpsim::kSuccess);
  EXPECT_EQ(rules.calls.size(), 2u);
}

TEST_F(NatsimTable, LifetimeClampedAndExpiry) {
  table.knobs().min_lifetime = 30;
  table.knobs().max_lifetime = 60;
  EXPECT_EQ(only_reply(send(map_cmd(5, 8080, 1), 100)).u32(1), 30u);
  EXPECT_EQ(only_reply(send(map_cmd(999, 8081, 2), 100)).u32(1), 60u);
  EXPECT_TRUE(actions(table.tick(at(129))).empty());
  Output out = table.tick(at(130));
  EXPECT_EQ(actions(out), std::vector<std::string>{"expired"});
  ASSERT_FALSE(rules.calls.empty());
  ASSERT_EQ(rules.calls.back().size(), 1u);
  EXPECT_EQ(rules.calls.back()[0].internal_port, 8081);
  // A command that arrives after the end sees the table without it.
  out = send(map_cmd(600, 9000, 3), 160);
  EXPECT_EQ(actions(out), (std::vector<std::string>{"expired", "created"}));
}

TEST_F(NatsimTable, RestartForgetsAndAnnounces) {
  send(map_cmd(600, 8080, 1), 100);
  send(map_cmd(600, 8081, 2), 100);
  Output out = table.restart(at(200));
  EXPECT_TRUE(table.mappings().empty());
  EXPECT_TRUE(rules.calls.back().empty());
  std::vector<Addr> announced;
  for (const natsim::Send &s : out.sends) {
    ASSERT_TRUE(s.multicast);
    Sent a = Sent::read(s.bytes);
    EXPECT_EQ(a.cmd, natsim::kCmdAnnounce);
    EXPECT_EQ(a.u8(3), 0);
    EXPECT_EQ(a.u32(4), 0u);
    announced.push_back(a.addr_attr(2));
  }
  EXPECT_EQ(announced, (std::vector<Addr>{addr("::ffff:0.0.0.0"), addr("::")}));
  // The epoch counts from the restart.
  EXPECT_EQ(only_reply(send(map_cmd(600, 8080, 1), 205)).u32(4), 5u);
  // An ANNOUNCE command is answered with the epoch for its address.
  zvtest::NlMessage ann = command(natsim::kCmdAnnounce);
  const Addr ctx = addr("2001:db8::7");
  ann.u32(1, 0).put(2, ctx.data(), 16);
  Sent r = only_reply(send(finish(ann), 207));
  EXPECT_EQ(r.cmd, natsim::kCmdAnnounce);
  EXPECT_EQ(r.addr_attr(2), ctx);
  EXPECT_EQ(r.u32(4), 7u);
}

TEST_F(NatsimTable, DropAndForcedResults) {
  table.knobs().drop_next = 2;
  EXPECT_TRUE(send(map_cmd(600, 8080, 1), 100).sends.empty());
  EXPECT_TRUE(send(map_cmd(600, 8080, 1), 101).sends.empty());
  EXPECT_EQ(only_reply(send(map_cmd(600, 8080, 1), 102)).u8(3), pcpsim::kSuccess);

  table.knobs().forced_result = pcpsim::kNoResources;
  table.knobs().forced_count = 1;
  Sent r = only_reply(send(map_cmd(600, 9090, 2), 103));
  EXPECT_EQ(r.u8(3), pcpsim::kNoResources);
  EXPECT_EQ(r.u32(1), pcpsim::error_lifetime(pcpsim::kNoResources));
  // The fields the client matches by are there in an error reply too.
  EXPECT_EQ(*r.attr(5), nonce_bytes(2));
  EXPECT_EQ(r.u8(6), 6);
  EXPECT_EQ(r.port_attr(7), 9090);
  EXPECT_TRUE(r.has(9));
  EXPECT_EQ(only_reply(send(map_cmd(600, 9090, 2), 104)).u8(3), pcpsim::kSuccess);

  table.knobs().proxy_error_ignored = true;
  table.knobs().ifacenr = 5;
  r = only_reply(send(map_cmd(600, 9090, 2), 105));
  EXPECT_TRUE(r.has(24));
  ASSERT_TRUE(r.has(12));
  EXPECT_EQ(r.u16(12), 5);
}

TEST_F(NatsimTable, RulesNotInstalledMeansNotGranted) {
  send(map_cmd(600, 8080, 1), 100);
  rules.fail = true;
  Output out = send(map_cmd(600, 8081, 2), 101);
  Sent r = only_reply(out);
  EXPECT_EQ(r.u8(3), pcpsim::kNoResources);
  EXPECT_TRUE(actions(out).empty());
  ASSERT_EQ(table.mappings().size(), 1u);
  EXPECT_EQ(table.mappings()[0].internal_port, 8080);
  // Once nft works again the same command is granted.
  rules.fail = false;
  EXPECT_EQ(only_reply(send(map_cmd(600, 8081, 2), 102)).u8(3), pcpsim::kSuccess);
  EXPECT_EQ(rules.calls.back().size(), 2u);
}

// External ports of several hosts, suggestions and PREFER_FAILURE.
TEST_F(NatsimTable, ExternalPorts) {
  struct Case {
    const char *name;
    const char *third_party;  // internal host
    uint16_t iport;
    uint16_t suggested;
    bool prefer_failure;
    uint8_t result;
    uint16_t eport;
  };
  const Case cases[] = {
      {"first host keeps its port", "192.168.1.2", 8080, 0, false, pcpsim::kSuccess, 8080},
      {"second host walks up", "192.168.1.3", 8080, 0, false, pcpsim::kSuccess, 8081},
      {"a free suggestion is taken", "192.168.1.4", 8080, 20000, false, pcpsim::kSuccess, 20000},
      {"a taken suggestion walks", "192.168.1.5", 8080, 8080, false, pcpsim::kSuccess, 8082},
      {"prefer failure refuses a taken port", "192.168.1.6", 8080, 8081, true, pcpsim::kCannotProvideExternal, 8081},
      {"prefer failure with a free port", "192.168.1.6", 8080, 30000, true, pcpsim::kSuccess, 30000},
  };
  uint8_t n = 1;
  for (const Case &c : cases) {
    zvtest::NlMessage m = command(natsim::kCmdMap);
    map_base(m, 600, "192.168.1.1", n++, 6, c.iport, c.suggested);
    const Addr tp = addr(c.third_party);
    m.put(15, tp.data(), 16);
    if (c.prefer_failure) m.flag(14);
    Sent r = only_reply(send(finish(m), 100));
    EXPECT_EQ(r.u8(3), c.result) << c.name;
    EXPECT_EQ(r.port_attr(8), c.eport) << c.name;
    EXPECT_EQ(r.addr_attr(15), tp) << c.name;
  }
  // Another protocol does not collide.
  EXPECT_EQ(only_reply(send(map_cmd(600, 8080, 0x70, 17), 100)).port_attr(8), 8080);
}

TEST_F(NatsimTable, PortSets) {
  struct Case {
    const char *name;
    uint16_t iport;
    uint16_t size;
    uint16_t first;
    bool parity;
    uint8_t result;
    uint16_t granted;
  };
  table.knobs().max_lifetime = 3600;
  const Case cases[] = {
      {"as asked", 6000, 8, 6000, false, pcpsim::kSuccess, 8},
      {"capped", 7000, 500, 7000, false, pcpsim::kSuccess, 64},
      {"first port is not the internal port", 8000, 4, 8001, false, pcpsim::kMalformedOption, 0},
      {"size 0", 9000, 0, 9000, false, pcpsim::kMalformedOption, 0},
      {"parity kept", 6003, 4, 6003, true, pcpsim::kSuccess, 4},
  };
  uint8_t n = 1;
  for (const Case &c : cases) {
    zvtest::NlMessage m = command(natsim::kCmdMap);
    map_base(m, 600, "192.168.1.1", n++, 17, c.iport);
    m.begin_nest(19).u16(1, c.size);
    net_port(m, 2, c.first);
    if (c.parity) m.flag(3);
    m.end_nest();
    Sent r = only_reply(send(finish(m), 100));
    EXPECT_EQ(r.u8(3), c.result) << c.name;
    if (c.result != pcpsim::kSuccess) continue;
    ASSERT_TRUE(r.has(19)) << c.name;
    Sent nest = Sent::read([&] {
      bytes fake(20, 0);
      const bytes &p = *r.attr(19);
      fake.insert(fake.end(), p.begin(), p.end());
      return fake;
    }());
    uint16_t size = 0;
    std::memcpy(&size, nest.attr(1)->data(), 2);
    EXPECT_EQ(size, c.granted) << c.name;
    EXPECT_EQ(nest.port_attr(2), c.iport) << c.name;
    EXPECT_EQ(nest.has(3), c.parity) << c.name;
    if (c.parity) {
      EXPECT_EQ(r.port_attr(8) % 2, c.iport % 2) << c.name;
    }
  }
  // The first set (6000 to 6007) holds its ports: the parity set of 6003
  // found a block after it.
  EXPECT_GE(table.mappings().back().external_port, 6008);
}

TEST_F(NatsimTable, Filters) {
  auto with_filters = [](uint8_t nonce_base, const std::vector<natsim::Filter> &fs, uint16_t iport = 8080) {
    zvtest::NlMessage m = command(natsim::kCmdMap);
    map_base(m, 600, "192.168.1.1", nonce_base, 6, iport);
    m.begin_nest(16);
    uint16_t pos = 1;
    for (const natsim::Filter &f : fs) {
      m.begin_nest(pos++).u8(1, f.prefix_length);
      if (!f.clear) {
        net_port(m, 2, f.port);
        m.put(3, f.addr.data(), 16);
      }
      m.end_nest();
    }
    m.end_nest();
    return finish(m);
  };
  const natsim::Filter a{false, 120, 0, addr("198.51.100.0")}, b{false, 128, 53, addr("198.51.100.9")};
  const natsim::Filter clear{true, 0, 0, {}};
  EXPECT_EQ(only_reply(send(with_filters(1, {a, b}), 100)).u8(3), pcpsim::kSuccess);
  EXPECT_EQ(table.mappings()[0].filters, (std::vector<natsim::Filter>{a, b}));
  // A renewal without the nest keeps the filters.
  send(map_cmd(600, 8080, 1), 110);
  EXPECT_EQ(table.mappings()[0].filters.size(), 2u);
  EXPECT_EQ(rules.calls.size(), 1u);
  // Clearing then one filter: the rules change.
  send(with_filters(1, {clear, b}), 120);
  EXPECT_EQ(table.mappings()[0].filters, std::vector<natsim::Filter>{b});
  EXPECT_EQ(rules.calls.size(), 2u);

  struct Bad {
    const char *name;
    natsim::Filter f;
    uint8_t result;
  };
  const Bad bad[] = {
      {"IPv4 prefix below 96", {false, 90, 0, addr("198.51.100.0")}, pcpsim::kMalformedOption},
      {"prefix over 128", {false, 129, 0, addr("2001:db8::")}, pcpsim::kMalformedOption},
      {"IPv6 filter on an IPv4 mapping", {false, 64, 0, addr("2001:db8::")}, pcpsim::kMalformedOption},
  };
  uint8_t n = 20;
  for (const Bad &c : bad) {
    EXPECT_EQ(only_reply(send(with_filters(n, {c.f}, n), 130)).u8(3), c.result) << c.name;
    ++n;
  }

  std::vector<natsim::Filter> many;
  for (uint8_t i = 0; i < 17; ++i) many.push_back(natsim::Filter{false, 128, 0, addr("198.51.100.0")});
  for (uint8_t i = 0; i < 17; ++i) many[i].addr[15] = i;
  EXPECT_EQ(only_reply(send(with_filters(40, many, 9999), 130)).u8(3), pcpsim::kExcessiveRemotePeers);
}

TEST_F(NatsimTable, PeerMappingsHaveNoRules) {
  zvtest::NlMessage p = command(natsim::kCmdPeer);
  map_base(p, 600, "192.168.1.1", 9, 6, 22);
  const Addr remote = addr("198.51.100.20");
  net_port(p, 10, 2222).put(11, remote.data(), 16);
  Sent r = only_reply(send(finish(p), 100));
  EXPECT_EQ(r.u8(3), pcpsim::kSuccess);
  EXPECT_EQ(r.port_attr(10), 2222);
  EXPECT_EQ(r.addr_attr(11), remote);
  EXPECT_EQ(table.mappings().size(), 1u);
  EXPECT_TRUE(rules.calls.empty());
}

TEST_F(NatsimTable, LookupsAndNetlinkErrors) {
  auto lookup = [](const char *name) {
    zvtest::NlMessage m(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, 0, NLM_F_REQUEST | NLM_F_ACK);
    m.put(CTRL_ATTR_FAMILY_NAME, name, std::strlen(name) + 1);
    return finish(m);
  };
  Output out = send(lookup("pcp"), 100);
  ASSERT_EQ(out.sends.size(), 2u);  // the answer, then the acknowledgement
  Sent fam = Sent::read(out.sends[0].bytes);
  EXPECT_EQ(fam.type, GENL_ID_CTRL);
  EXPECT_EQ(fam.cmd, CTRL_CMD_NEWFAMILY);
  uint16_t id = 0;
  std::memcpy(&id, fam.attr(CTRL_ATTR_FAMILY_ID)->data(), 2);
  EXPECT_EQ(id, natsim::kFamilyId);
  EXPECT_EQ(fam.u32(CTRL_ATTR_HDRSIZE), 0u);
  EXPECT_TRUE(fam.has(CTRL_ATTR_MCAST_GROUPS));
  Sent ack = Sent::read(out.sends[1].bytes);
  EXPECT_EQ(ack.type, NLMSG_ERROR);
  EXPECT_EQ(ack.error, 0);
  EXPECT_EQ(ack.seq, 7u);
  EXPECT_EQ(out.sends[0].to, kClient);

  out = send(lookup("nl80211"), 100);
  ASSERT_EQ(out.sends.size(), 1u);
  EXPECT_EQ(Sent::read(out.sends[0].bytes).error, -ENOENT);

  bytes broken = map_cmd(600, 8080);
  broken.resize(broken.size() - 20);
  const uint32_t len = static_cast<uint32_t>(broken.size());
  std::memcpy(broken.data(), &len, 4);
  out = send(broken, 100);
  ASSERT_EQ(out.sends.size(), 1u);
  Sent err = Sent::read(out.sends[0].bytes);
  EXPECT_EQ(err.error, -EINVAL);
  EXPECT_EQ(err.seq, 7u);
  EXPECT_TRUE(table.mappings().empty());
  EXPECT_EQ(table.stats().refused, 1u);
}

}  // namespace
}  // namespace natsimtest

namespace natsimtest {
namespace {

// A sender that may not change mappings gets EPERM for its commands and
// still its family lookups.
TEST(NatsimTablePermission, CommandsRefusedLookupsAnswered) {
  Rules rules;
  natsim::Table table(natsim::Config{}, at(100), rules.installer());
  Output out = table.receive(map_cmd(600, 8080), kClient, at(100), false);
  ASSERT_EQ(out.sends.size(), 1u);
  const Sent err = Sent::read(out.sends[0].bytes);
  EXPECT_EQ(err.error, -EPERM);
  EXPECT_EQ(err.seq, 7u);
  EXPECT_TRUE(table.mappings().empty());
  EXPECT_TRUE(rules.calls.empty());

  zvtest::NlMessage m(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, 0, NLM_F_REQUEST | NLM_F_ACK);
  m.put(CTRL_ATTR_FAMILY_NAME, "pcp", 4);
  out = table.receive(finish(m), kClient, at(100), false);
  ASSERT_EQ(out.sends.size(), 2u);
  EXPECT_EQ(Sent::read(out.sends[0].bytes).cmd, CTRL_CMD_NEWFAMILY);
  // The same command from a sender that may: granted.
  out = table.receive(map_cmd(600, 8080), kClient, at(100), true);
  EXPECT_EQ(table.mappings().size(), 1u);
}

}  // namespace
}  // namespace natsimtest
