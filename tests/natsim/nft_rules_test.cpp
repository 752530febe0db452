// The nftables batches natsim runs: the DNAT rules of each kind of
// mapping, exactly; the table's creation, replacement and removal; and,
// as root, nft's own check of the batches against the kernel.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "natsim/engine/nft_rules.h"
#include "natsim/nft_exec.h"
#include "natsim_support.h"

namespace natsimtest {
namespace {

using natsim::Filter;
using natsim::Mapping;

Mapping map(const char *internal, uint8_t protocol, uint16_t iport, const char *external, uint16_t eport,
            uint16_t count = 1) {
  Mapping m;
  m.internal_addr = addr(internal);
  m.protocol = protocol;
  m.internal_port = iport;
  m.external_addr = addr(external);
  m.external_port = eport;
  m.port_count = count;
  return m;
}

std::string rule(const std::string &expr) {
  return "{\"rule\":{\"family\":\"inet\",\"table\":\"t1\",\"chain\":\"prerouting\",\"expr\":[" + expr + "]}}";
}
std::string eq(const std::string &left, const std::string &right) {
  return "{\"match\":{\"op\":\"==\",\"left\":" + left + ",\"right\":" + right + "}}";
}
std::string pl(const char *proto, const char *field) {
  return std::string("{\"payload\":{\"protocol\":\"") + proto + "\",\"field\":\"" + field + "\"}}";
}
const std::string kL4 = "{\"meta\":{\"key\":\"l4proto\"}}";

TEST(NatsimNftRules, RulesOfEachKindOfMapping) {
  struct Case {
    const char *name;
    Mapping m;
    std::vector<std::string> want;
  };
  Mapping filtered = map("192.168.1.2", 6, 22, "203.0.113.1", 2222);
  filtered.filters = {Filter{false, 96 + 24, 0, addr("198.51.100.0")}, Filter{false, 128, 1024, addr("198.51.100.9")}};
  Mapping v6filtered = map("2001:db8::2", 17, 53, "2001:db8::1", 53);
  v6filtered.filters = {Filter{false, 48, 0, addr("2001:db8:7::")}};
  Mapping other_family = map("192.168.1.2", 6, 22, "203.0.113.1", 22);
  other_family.filters = {Filter{false, 64, 0, addr("2001:db8::")}};
  Mapping prefix = map("192.168.1.0", 0, 0, "203.0.113.1", 0, 0);
  prefix.prefix_length = 120;
  Mapping peer = map("192.168.1.2", 6, 22, "203.0.113.1", 22);
  peer.command = natsim::kCmdPeer;
  const std::string dnat2 = "{\"dnat\":{\"family\":\"ip\",\"addr\":\"192.168.1.2\"";

  const Case cases[] = {
      {"tcp port",
       map("192.168.1.2", 6, 8080, "203.0.113.1", 18080),
       {rule(eq(pl("ip", "daddr"), "\"203.0.113.1\"") + "," + eq(kL4, "6") + "," + eq(pl("tcp", "dport"), "18080") +
             "," + dnat2 + ",\"port\":8080}}")}},
      {"udp port set: port i to port i",
       map("192.168.1.2", 17, 5000, "203.0.113.1", 7000, 3),
       {rule(eq(pl("ip", "daddr"), "\"203.0.113.1\"") + "," + eq(kL4, "17") + "," + eq(pl("udp", "dport"), "7000") +
             "," + dnat2 + ",\"port\":5000}}"),
        rule(eq(pl("ip", "daddr"), "\"203.0.113.1\"") + "," + eq(kL4, "17") + "," + eq(pl("udp", "dport"), "7001") +
             "," + dnat2 + ",\"port\":5001}}"),
        rule(eq(pl("ip", "daddr"), "\"203.0.113.1\"") + "," + eq(kL4, "17") + "," + eq(pl("udp", "dport"), "7002") +
             "," + dnat2 + ",\"port\":5002}}")}},
      {"filters: one rule each, prefix and port on the source",
       filtered,
       {rule(eq(pl("ip", "daddr"), "\"203.0.113.1\"") + "," + eq(kL4, "6") + "," + eq(pl("tcp", "dport"), "2222") +
             "," + eq(pl("ip", "saddr"), "{\"prefix\":{\"addr\":\"198.51.100.0\",\"len\":24}}") + "," + dnat2 +
             ",\"port\":22}}"),
        rule(eq(pl("ip", "daddr"), "\"203.0.113.1\"") + "," + eq(kL4, "6") + "," + eq(pl("tcp", "dport"), "2222") +
             "," + eq(pl("ip", "saddr"), "\"198.51.100.9\"") + "," + eq(pl("tcp", "sport"), "1024") + "," + dnat2 +
             ",\"port\":22}}")}},
      {"IPv6 with a filter",
       v6filtered,
       {rule(eq(pl("ip6", "daddr"), "\"2001:db8::1\"") + "," + eq(kL4, "17") + "," + eq(pl("udp", "dport"), "53") +
             "," + eq(pl("ip6", "saddr"), "{\"prefix\":{\"addr\":\"2001:db8:7::\",\"len\":48}}") +
             ",{\"dnat\":{\"family\":\"ip6\",\"addr\":\"2001:db8::2\",\"port\":53}}")}},
      {"all protocols: the whole host",
       map("192.168.1.2", 0, 0, "203.0.113.1", 0, 0),
       {rule(eq(pl("ip", "daddr"), "\"203.0.113.1\"") + "," + dnat2 + "}}")}},
      {"a protocol without ports",
       map("192.168.1.2", 47, 0, "203.0.113.1", 0, 0),
       {rule(eq(pl("ip", "daddr"), "\"203.0.113.1\"") + "," + eq(kL4, "47") + "," + dnat2 + "}}")}},
      {"filters only of the other family: nobody comes in", other_family, {}},
      {"a whole prefix: no rule", prefix, {}},
      {"PEER: no rule", peer, {}},
  };
  for (const Case &c : cases) EXPECT_EQ(natsim::nft_rules("t1", c.m), c.want) << c.name;
}

TEST(NatsimNftRules, BatchesAndNames) {
  EXPECT_EQ(natsim::nft_create("t1"),
            "{\"nftables\":[{\"create\":{\"table\":{\"family\":\"inet\",\"name\":\"t1\"}}},{\"add\":{\"chain\":{"
            "\"family\":\"inet\",\"table\":\"t1\",\"name\":\"prerouting\",\"type\":\"nat\",\"hook\":\"prerouting\","
            "\"prio\":-100,\"policy\":\"accept\"}}}]}\n");
  EXPECT_EQ(natsim::nft_delete("t1"),
            "{\"nftables\":[{\"delete\":{\"table\":{\"family\":\"inet\",\"name\":\"t1\"}}}]}\n");
  Mapping m = map("192.168.1.2", 6, 80, "203.0.113.1", 80);
  m.description = "\"}]},{\"delete\":{\"table\"";
  const std::string batch = natsim::nft_replace("t1", {m, m});
  EXPECT_EQ(batch.rfind("{\"nftables\":[{\"flush\":{\"chain\":{\"family\":\"inet\",\"table\":\"t1\",\"name\":"
                        "\"prerouting\"}}},{\"add\":",
                        0),
            0u)
      << batch;
  EXPECT_EQ(batch.find("delete"), std::string::npos) << "a description went into the batch";
  EXPECT_EQ(
      natsim::nft_replace("t1", {}),
      "{\"nftables\":[{\"flush\":{\"chain\":{\"family\":\"inet\",\"table\":\"t1\",\"name\":\"prerouting\"}}}]}\n");

  for (const char *good : {"natsim", "n", "nat-sim_1", "a2345678901234567890123456789012"})
    EXPECT_TRUE(natsim::valid_table_name(good)) << good;
  for (const char *bad : {"", "1nat", "-x", "nat sim", "nat\"", "a23456789012345678901234567890123", "nat;x"})
    EXPECT_FALSE(natsim::valid_table_name(bad)) << bad;
}

// nft itself takes the batches, in a network namespace of the test
// process's own (gone with the process); needs root.
TEST(NatsimNftRules, NftAcceptsTheBatches) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root";
  std::string error;
  const std::string table = "natsimchk" + std::to_string(getpid());
  ASSERT_TRUE(natsim::run_nft(natsim::nft_create(table), error, true)) << error;
  ASSERT_TRUE(natsim::run_nft(natsim::nft_create(table), error)) << error;
  // The table exists now: a second natsim would refuse to start.
  EXPECT_FALSE(natsim::run_nft(natsim::nft_create(table), error));
  Mapping set = map("192.168.1.2", 17, 5000, "203.0.113.1", 7000, 4);
  set.filters = {Filter{false, 96 + 24, 0, addr("198.51.100.0")}, Filter{false, 128, 1024, addr("198.51.100.9")}};
  Mapping v6 = map("2001:db8::2", 6, 53, "2001:db8::1", 53);
  v6.filters = {Filter{false, 48, 0, addr("2001:db8:7::")}};
  const std::vector<Mapping> maps = {set, v6, map("192.168.1.3", 0, 0, "203.0.113.1", 0, 0),
                                     map("192.168.1.4", 132, 9, "203.0.113.1", 9)};
  EXPECT_TRUE(natsim::run_nft(natsim::nft_replace(table, maps), error, true)) << error;
  EXPECT_TRUE(natsim::run_nft(natsim::nft_replace(table, maps), error)) << error;
  EXPECT_TRUE(natsim::run_nft(natsim::nft_delete(table), error)) << error;
  // And a broken batch is reported with nft's words.
  EXPECT_FALSE(natsim::run_nft("{\"nftables\":[{\"add\":{\"rule\":{}}}]}", error, true));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace natsimtest
