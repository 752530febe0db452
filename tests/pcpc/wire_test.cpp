// Every option of pcpc map and peer as it reaches the wire, seen in the
// requests pcpsim decodes (--json). One pcpsim serves all cases of a
// test; each case maps its own internal port and pcpc --once leaves as
// soon as the mapping is active.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "child.h"

namespace pcpctest {
namespace {

constexpr const char *kServer = "127.71.0.20";
constexpr const char *kOtherServer = "127.71.0.21";

struct WireCase {
  const char *name;
  std::vector<std::string> args;  // after "-s SERVER --once"
  int port;                       // internal port of the request to look at
  const char *opcode;
  std::function<void(const Json &request)> check;
};

std::vector<std::string> option_names(const Json &request) {
  std::vector<std::string> names;
  if (const Json *opts = request.get("options"))
    for (const auto &o : opts->items) names.push_back(o.text("name"));
  return names;
}

using Names = std::vector<std::string>;

const WireCase kCases[] = {
    {"no options: a plain 60-byte MAP asking for 600 s",
     {"map", "tcp:9001"},
     9001,
     "MAP",
     [](const Json &r) {
       EXPECT_EQ(r.number("length"), 60);
       EXPECT_EQ(r.number("lifetime"), 600);
       EXPECT_EQ(r.number("protocol"), 6);
       EXPECT_EQ(r.text("client"), "127.0.0.1");
       EXPECT_EQ(r.text("suggested_external"), "0.0.0.0:0");
       EXPECT_EQ(option_names(r), Names{});
     }},
    {"-d: DESCRIPTION",
     {"map", "-d", "web server", "udp:9002"},
     9002,
     "MAP",
     [](const Json &r) {
       auto d = Pcpsim::options(r, "DESCRIPTION");
       ASSERT_EQ(d.size(), 1u);
       EXPECT_EQ(d[0]->text("text"), "web server");
       EXPECT_EQ(r.number("protocol"), 17);
     }},
    {"-i of another host: THIRD_PARTY",
     {"map", "-i", "127.0.0.5", "tcp:9003"},
     9003,
     "MAP",
     [](const Json &r) {
       auto tp = Pcpsim::options(r, "THIRD_PARTY");
       ASSERT_EQ(tp.size(), 1u);
       EXPECT_EQ(tp[0]->text("address"), "127.0.0.5");
     }},
    {"-i of the own address: no THIRD_PARTY",
     {"map", "-i", "127.0.0.1", "tcp:9004"},
     9004,
     "MAP",
     [](const Json &r) { EXPECT_EQ(option_names(r), Names{}); }},
    {"-x ADDR:PORT: suggested external address and port",
     {"map", "-x", "203.0.113.1:19005", "tcp:9005"},
     9005,
     "MAP",
     [](const Json &r) { EXPECT_EQ(r.text("suggested_external"), "203.0.113.1:19005"); }},
    {"-x :PORT: suggested port only",
     {"map", "-x", ":19006", "tcp:9006"},
     9006,
     "MAP",
     [](const Json &r) { EXPECT_EQ(r.text("suggested_external"), "0.0.0.0:19006"); }},
    {"-x ADDR: suggested address only",
     {"map", "-x", "198.51.100.7", "tcp:9007"},
     9007,
     "MAP",
     [](const Json &r) { EXPECT_EQ(r.text("suggested_external"), "198.51.100.7:0"); }},
    {"--prefer-failure: PREFER_FAILURE",
     {"map", "-x", ":19008", "--prefer-failure", "tcp:9008"},
     9008,
     "MAP",
     [](const Json &r) { EXPECT_EQ(option_names(r), Names{"PREFER_FAILURE"}); }},
    {"-f twice: one FILTER each, in order",
     {"map", "-f", "203.0.113.0/24:443", "-f", "198.51.100.1", "tcp:9009"},
     9009,
     "MAP",
     [](const Json &r) {
       auto f = Pcpsim::options(r, "FILTER");
       ASSERT_EQ(f.size(), 2u);
       EXPECT_EQ(f[0]->text("address"), "203.0.113.0");
       EXPECT_EQ(f[0]->number("prefix_length"), 96 + 24);
       EXPECT_EQ(f[0]->number("port"), 443);
       EXPECT_EQ(f[1]->text("address"), "198.51.100.1");
       EXPECT_EQ(f[1]->number("prefix_length"), 128);
       EXPECT_EQ(f[1]->number("port"), 0);
     }},
    {"-r COUNTp: PORT_SET with parity",
     {"map", "-r", "4p", "udp:9010"},
     9010,
     "MAP",
     [](const Json &r) {
       auto ps = Pcpsim::options(r, "PORT_SET");
       ASSERT_EQ(ps.size(), 1u);
       EXPECT_EQ(ps[0]->number("size"), 4);
       EXPECT_EQ(ps[0]->number("first_internal_port"), 9010);
       EXPECT_EQ(ps[0]->get("parity")->b, true);
     }},
    {"-P: a prefix of all protocols and ports (option 100)",
     {"map", "-P", "127.0.9.0/24"},
     0,
     "MAP",
     [](const Json &r) {
       EXPECT_EQ(r.number("protocol"), 0);
       auto pl = Pcpsim::options(r, "PREFIXLEN");
       ASSERT_EQ(pl.size(), 1u);
       EXPECT_EQ(pl[0]->number("value"), 96 + 24);
       auto tp = Pcpsim::options(r, "THIRD_PARTY");
       ASSERT_EQ(tp.size(), 1u);
       EXPECT_EQ(tp[0]->text("address"), "127.0.9.0");
     }},
    {"--type LETSENCRYPT for TCP with external port 80: its description",
     {"map", "--type", "LETSENCRYPT", "-x", ":80", "tcp:9012"},
     9012,
     "MAP",
     [](const Json &r) {
       auto d = Pcpsim::options(r, "DESCRIPTION");
       ASSERT_EQ(d.size(), 1u);
       EXPECT_EQ(d[0]->text("text"), "**letsencrypt**");
     }},
    {"--type LETSENCRYPT on another external port: nothing on the wire",
     {"map", "--type", "LETSENCRYPT", "-x", ":81", "tcp:9013"},
     9013,
     "MAP",
     [](const Json &r) { EXPECT_EQ(option_names(r), Names{}); }},
    {"--type VOIP: nothing on the wire",
     {"map", "--type", "VOIP", "tcp:9014"},
     9014,
     "MAP",
     [](const Json &r) { EXPECT_EQ(r.number("length"), 60); }},
    {"-l: the wanted lifetime is asked for",
     {"map", "-l", "30", "tcp:9015"},
     9015,
     "MAP",
     [](const Json &r) { EXPECT_EQ(r.number("lifetime"), 30); }},
    {"--max-lifetime: the largest lifetime asked for",
     {"map", "--max-lifetime", "100", "tcp:9016"},
     9016,
     "MAP",
     [](const Json &r) { EXPECT_EQ(r.number("lifetime"), 100); }},
    {"protocol by number",
     {"map", "dccp:9017"},
     9017,
     "MAP",
     [](const Json &r) { EXPECT_EQ(r.number("protocol"), 33); }},
    {"peer: the remote endpoint and DESCRIPTION",
     {"peer", "-d", "call", "udp:9018", "198.51.100.9:5070"},
     9018,
     "PEER",
     [](const Json &r) {
       EXPECT_EQ(r.text("remote"), "198.51.100.9:5070");
       EXPECT_EQ(option_names(r), (Names{"DESCRIPTION"}));
     }},
};

TEST(PcpcWire, EveryOptionReachesTheWire) {
  Pcpsim sim(kServer, {"--lifetime", "60"});
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.args[0], "-s", kServer, "--once"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    Child pcpc(pcpc_path(), args);
    EXPECT_EQ(pcpc.wait_exit(), 0) << pcpc.output() << pcpc.errors();
    auto request = sim.request_for(static_cast<uint16_t>(c.port), c.opcode);
    ASSERT_TRUE(request) << sim.proc().output();
    EXPECT_EQ(request->text("verdict"), "ok");
    c.check(*request);
  }
}

// The removal carries what identifies the mapping, not what only shapes a
// new one: THIRD_PARTY and DESCRIPTION stay, PREFER_FAILURE and FILTER go,
// and the suggested port is 0.
TEST(PcpcWire, DeletionRequestCarriesLifetimeZero) {
  Pcpsim sim(kOtherServer, {"--lifetime", "60"});
  Child pcpc(pcpc_path(), {"map", "-s", kOtherServer, "-i", "127.0.0.6", "-d", "x", "-x", ":9020", "--prefer-failure",
                           "-f", "198.51.100.0/24", "tcp:9020"});
  ASSERT_TRUE(pcpc.wait_line(": active")) << pcpc.output();
  pcpc.signal(SIGINT);
  EXPECT_EQ(pcpc.wait_exit(), 0);
  auto removal = sim.wait_event(
      "request", [](const Json &j) { return j.number("internal_port") == 9020 && j.number("lifetime") == 0; }, kWaitMs,
      true);
  ASSERT_TRUE(removal) << sim.proc().output();
  EXPECT_EQ(option_names(*removal), (Names{"THIRD_PARTY", "DESCRIPTION"}));
  EXPECT_EQ(removal->text("suggested_external"), "0.0.0.0:0");
}

}  // namespace
}  // namespace pcpctest

namespace pcpctest {
namespace {

// A request cut to fit 1100 bytes is said on stderr also without -v, once
// per mapping (its renewals are cut again), with what was left out.
TEST(PcpcWire, CutRequestIsReportedOncePerMapping) {
  Pcpsim sim("127.71.0.70", {"--lifetime", "4"});
  Child pcpc(pcpc_path(), {"map", "-s", "127.71.0.70", "-d", std::string(1200, 'x'), "tcp:9061", "tcp:9062"});
  ASSERT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:9062: active")) << pcpc.output() << pcpc.errors();
  ASSERT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:9061: renewing", 2 * kWaitMs)) << pcpc.output();
  ASSERT_TRUE(pcpc.wait_line("MAP tcp 127.0.0.1:9061: active")) << pcpc.output();
  pcpc.signal(SIGINT);
  EXPECT_EQ(pcpc.wait_exit(), 0) << pcpc.output();
  const std::string err = pcpc.errors();
  for (const char *port : {"9061", "9062"}) {
    const std::string line = std::string("pcpc: MAP tcp 127.0.0.1:") + port +
                             ": request cut to 1100 bytes: 0 of 0 filters, 1036 of 1200 description bytes\n";
    size_t first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "said more than once: " << err;
  }
}

}  // namespace
}  // namespace pcpctest
