// The command line of pcpc: what scripts depend on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.h"

namespace {

struct Parsed {
  int rc;
  pcpc::Args args;
  std::string error;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "pcpc");
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  Parsed r;
  r.rc = pcpc::parse_args(static_cast<int>(argv.size()), argv.data(), &r.args, &r.error);
  return r;
}

TEST(PcpcArgs, MapWithEveryOption) {
  Parsed r = parse({"map",
                    "-s",
                    "127.0.0.1",
                    "-l",
                    "30",
                    "-x",
                    "198.51.100.7:8000",
                    "-i",
                    "192.168.1.20",
                    "-d",
                    "web server",
                    "-r",
                    "8p",
                    "-f",
                    "203.0.113.0/24:443",
                    "-f",
                    "[2001:db8::]/32:80",
                    "--prefer-failure",
                    "--type",
                    "voip",
                    "--max-lifetime",
                    "120",
                    "--once",
                    "--json",
                    "-v",
                    "tcp:8080",
                    "udp:5060"});
  ASSERT_EQ(r.rc, 0) << r.error;
  const auto &a = r.args;
  EXPECT_EQ(a.command, pcpc::Command::kMap);
  ASSERT_EQ(a.mappings.size(), 2u);
  EXPECT_EQ(a.mappings[0].protocol, 6);
  EXPECT_EQ(a.mappings[0].port, 8080);
  EXPECT_EQ(a.mappings[1].protocol, 17);
  ASSERT_TRUE(a.server);
  EXPECT_EQ(a.server->family, 2);
  EXPECT_EQ(a.lifetime, 30u);
  ASSERT_TRUE(a.external_addr && a.external_port);
  EXPECT_EQ(*a.external_port, 8000);
  EXPECT_EQ(a.desc.value(), "web server");
  EXPECT_EQ(a.range_count, 8);
  EXPECT_TRUE(a.range_parity);
  ASSERT_EQ(a.filters.size(), 2u);
  EXPECT_EQ(a.filters[0].prefixlen, 24);
  EXPECT_EQ(a.filters[0].port, 443);
  EXPECT_EQ(a.filters[1].addr.family, 10);
  EXPECT_EQ(a.filters[1].prefixlen, 32);
  EXPECT_EQ(a.filters[1].port, 80);
  EXPECT_TRUE(a.prefer_failure);
  EXPECT_EQ(a.itemtype, 6);
  EXPECT_EQ(a.max_lifetime, 120u);
  EXPECT_TRUE(a.once && a.json && a.verbose);
}

TEST(PcpcArgs, ProtocolsByNameAndNumber) {
  struct Case {
    const char *text;
    int protocol;
  } cases[] = {{"tcp:1", 6},       {"UDP:1", 17}, {"sctp:1", 132}, {"dccp:1", 33},
               {"udplite:1", 136}, {"all:0", 0},  {"47:0", 47}};
  for (const auto &c : cases) {
    pcpc::ProtoPort pp;
    ASSERT_TRUE(pcpc::parse_proto_port(c.text, &pp)) << c.text;
    EXPECT_EQ(pp.protocol, c.protocol) << c.text;
  }
}

TEST(PcpcArgs, ExternalForms) {
  struct Case {
    const char *text;
    bool addr;
    int port;  // -1 = none
  } cases[] = {{"198.51.100.7:80", true, 80},  {":80", false, 80},
               {"198.51.100.7:", true, -1},    {"198.51.100.7", true, -1},
               {"[2001:db8::1]:80", true, 80}, {"2001:db8::1", true, -1}};
  for (const auto &c : cases) {
    std::optional<inaddr> addr;
    std::optional<uint16_t> port;
    ASSERT_TRUE(pcpc::parse_addr_port(c.text, true, &addr, &port)) << c.text;
    EXPECT_EQ(addr.has_value(), c.addr) << c.text;
    EXPECT_EQ(port ? *port : -1, c.port) << c.text;
  }
}

TEST(PcpcArgs, PeerNeedsRemoteEndpoint) {
  Parsed ok = parse({"peer", "udp:5060", "[2001:db8::5]:5061"});
  ASSERT_EQ(ok.rc, 0) << ok.error;
  EXPECT_EQ(ok.args.remote->family, 10);
  EXPECT_EQ(ok.args.rport, 5061);
  EXPECT_EQ(parse({"peer", "udp:5060"}).rc, 2);
  EXPECT_EQ(parse({"peer", "-f", "1.2.3.4", "udp:5060", "1.2.3.4:1"}).rc, 2);
}

TEST(PcpcArgs, ServerCommands) {
  Parsed show = parse({"server"});
  EXPECT_EQ(show.args.command, pcpc::Command::kServerShow);
  Parsed set = parse({"server", "set", "192.0.2.1", "2001:db8::1"});
  ASSERT_EQ(set.rc, 0) << set.error;
  EXPECT_EQ(set.args.command, pcpc::Command::kServerSet);
  EXPECT_EQ(set.args.servers.size(), 2u);
  Parsed nl = parse({"server", "netlink", "192.168.1.1"});
  EXPECT_EQ(nl.args.command, pcpc::Command::kServerNetlink);
  EXPECT_EQ(parse({"server", "set", "192.0.2.1", "192.0.2.2"}).rc, 2);
}

// Bad arguments: a one-line error naming the argument, exit code 2.
TEST(PcpcArgs, BadArgumentsNameTheArgument) {
  struct Case {
    std::vector<std::string> words;
    const char *named;
  } cases[] = {
      {{"map", "tcp:99999"}, "tcp:99999"},
      {{"map", "icmpx:1"}, "icmpx:1"},
      {{"map", "-l", "soon", "tcp:1"}, "soon"},
      {{"map", "--bogus", "tcp:1"}, "--bogus"},
      {{"map", "-s", "not-an-address", "tcp:1"}, "not-an-address"},
      {{"map", "-r", "0", "tcp:1"}, "0"},
      {{"map", "--type", "FTP", "tcp:1"}, "FTP"},
      {{"map", "-f", "10.0.0.0/33", "tcp:1"}, "10.0.0.0/33"},
      {{"map", "-f", "10.0.0.0/0", "tcp:1"}, "10.0.0.0/0"},
      {{"map", "-P", "10.0.0.0/32"}, "10.0.0.0/32"},
      {{"map", "-P", "2001:db8::/65"}, "2001:db8::/65"},
      {{"map", "-P", "10.0.0.0/0"}, "10.0.0.0/0"},
      {{"map", "-P", "10.0.0.0/8", "-i", "10.0.0.1"}, "--internal"},
      {{"map", "-P", "10.0.0.0/8", "-x", ":80"}, "--external"},
      {{"map", "-P", "10.0.0.0/8", "-r", "2"}, "--range"},
      {{"map", "-r", "4", "all:0"}, "--range"},
      {{"map", "all:80"}, "all:80"},
      {{"map", "tcp:1", "all:1"}, "all:1"},
      {{"map", "--prefer-failure", "tcp:1"}, "--prefer-failure"},
      {{"peer", "-x", ":5", "--prefer-failure", "udp:1", "192.0.2.9:1"}, "--prefer-failure"},
      {{"map", "-d", "\xff", "tcp:1"}, "--desc"},
      {{"map", "-d", "ab\xc3", "tcp:1"}, "--desc"},
      {{"map", "-d", "\xc0\x80", "tcp:1"}, "--desc"},
      {{"map", "-d", "\xed\xa0\x80", "tcp:1"}, "--desc"},
      {{"map", "-d", "\xf4\x90\x80\x80", "tcp:1"}, "--desc"},
      {{"map", "-r", "4", "tcp:0"}, "--range"},
      {{"map", "-r", "10", "tcp:65530"}, "--range"},
      {{"map", "-r", "10", "-x", ":65530", "tcp:100"}, "--range"},
      {{"map", "-s", "192.0.2.1", "-i", "2001:db8::1", "tcp:1"}, "--internal"},
      {{"map", "-i", "192.0.2.1", "-x", "[2001:db8::1]:80", "tcp:1"}, "--external"},
      {{"peer", "-s", "2001:db8::1", "udp:1", "192.0.2.9:1"}, "REMOTE_ADDR"},
      {{"frobnicate"}, "frobnicate"},
      {{"monitor", "-l", "3"}, "-l"},
      // Port 0 of a protocol with ports would ask for all of its ports.
      {{"map", "tcp:0"}, "tcp:0"},
      {{"map", "udp:1", "SCTP:0"}, "sctp:0"},
      {{"peer", "udp:0", "192.0.2.9:1"}, "udp:0"},
      {{"map", "-s", "192.0.2.1", "-s", "192.0.2.2", "tcp:1"}, "--server"},
      {{"map", "-s", "192.0.2.1", "--server=192.0.2.1", "tcp:1"}, "--server"},
      {{"map", "-d", std::string(100000, 'd'), "tcp:1"}, "--desc"},
      {{"map", "-d", std::string(65536, 'd'), "tcp:1"}, "--desc"},
  };
  for (const auto &c : cases) {
    Parsed r = parse(c.words);
    EXPECT_EQ(r.rc, 2) << c.named;
    EXPECT_NE(r.error.find(c.named), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
  }
}

// What the library accepts is accepted: the longest prefixes, a range up
// to port 65535, filters of another family (the server judges those).
TEST(PcpcArgs, LimitsThatHold) {
  for (std::vector<std::string> words : {
           std::vector<std::string>{"map", "-P", "10.0.0.0/31"},
           {"map", "-P", "2001:db8::/64", "-x", "2001:db8::5"},
           {"map", "-r", "6", "udp:65530"},
           {"map", "-r", "1", "tcp:1"},
           {"map", "-s", "192.0.2.1", "-f", "2001:db8::/32", "tcp:1"},
           {"map", "all:0"},
           {"map", "-x", "192.0.2.7", "--prefer-failure", "tcp:1"},
           {"map", "-d", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "tcp:1"},
           {"map", "47:0"},
           {"map", "-d", std::string(65535, 'd'), "tcp:1"},
       }) {
    Parsed r = parse(words);
    EXPECT_EQ(r.rc, 0) << words[2] << ": " << r.error;
  }
}

// An argument's control characters are quoted as \xHH: the message stays
// one line and sends nothing to the terminal.
TEST(PcpcArgs, ErrorMessagesQuoteControlCharacters) {
  struct Case {
    std::vector<std::string> words;
    const char *quoted;
  } cases[] = {
      {{"frob\nnicate"}, "frob\\x0anicate"},       {{"map", "tcp:1\x1b[2J"}, "tcp:1\\x1b[2J"},
      {{"map", "-l", "1\r2", "tcp:1"}, "1\\x0d2"}, {{"map", "--bogus\x7f", "tcp:1"}, "--bogus\\x7f"},
      {{"map", "-s", "\t", "tcp:1"}, "'\\x09'"},
  };
  for (const auto &c : cases) {
    Parsed r = parse(c.words);
    EXPECT_EQ(r.rc, 2) << c.quoted;
    EXPECT_NE(r.error.find(c.quoted), std::string::npos) << r.error;
    for (unsigned char ch : r.error) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << r.error;
  }
}

TEST(PcpcArgs, HelpPerCommand) {
  Parsed r = parse({"map", "--help"});
  EXPECT_EQ(r.args.command, pcpc::Command::kHelp);
  EXPECT_EQ(r.args.help_topic, "map");
  EXPECT_NE(pcpc::usage("map").find("--prefer-failure"), std::string::npos);
  EXPECT_NE(pcpc::usage("").find("pcpc monitor"), std::string::npos);
}

}  // namespace
