// pcpsim's command line.
#include <gtest/gtest.h>

#include "pcpsim/args.h"
#include "request_builder.h"

namespace pcpsim_test {
namespace {

using pcpsim::parse_args;

pcpsim::ArgsResult parse(std::vector<std::string> words) {
  words.insert(words.begin(), "pcpsim");
  return parse_args(words);
}

TEST(PcpsimArgs, Defaults) {
  pcpsim::ArgsResult r = parse({});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.args.listen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(r.args.port, 5351);
  EXPECT_EQ(r.args.knobs.min_lifetime, 120u);
  EXPECT_EQ(r.args.knobs.max_lifetime, 86400u);
  EXPECT_EQ(r.args.config.external_v4, v4(203, 0, 113, 1));
  EXPECT_EQ(r.args.config.announce_groups.at(0).port, 5350);
  EXPECT_FALSE(r.args.json);
}

TEST(PcpsimArgs, EveryOptionIsTaken) {
  pcpsim::ArgsResult r = parse({"-l",
                                "127.0.0.5",
                                "--listen=::1",
                                "-p",
                                "15351",
                                "-e",
                                "198.51.100.9",
                                "--external",
                                "2001:db8::9",
                                "--port-base",
                                "30000",
                                "--lifetime",
                                "10",
                                "--drop",
                                "2",
                                "--drop-fraction",
                                "0.5",
                                "--seed",
                                "9",
                                "--result-once",
                                "NO_RESOURCES",
                                "--error-lifetime",
                                "6",
                                "--epoch",
                                "1000",
                                "--prefixlen",
                                "120",
                                "--proxy-error-ignored",
                                "--ifacenr",
                                "3",
                                "--max-filters",
                                "4",
                                "--max-port-set",
                                "8",
                                "--max-mappings",
                                "5",
                                "--no-address-check",
                                "--announce-port",
                                "15350",
                                "--no-multicast",
                                "--mcast-if",
                                "lo",
                                "--no-unicast-announce",
                                "--control",
                                "/tmp/c",
                                "--stdin",
                                "--pid-file",
                                "/tmp/p",
                                "--json"});
  ASSERT_TRUE(r.ok) << r.error;
  const pcpsim::Args &a = r.args;
  EXPECT_EQ(a.listen, (std::vector<std::string>{"127.0.0.5", "::1"}));
  EXPECT_EQ(a.port, 15351);
  EXPECT_EQ(a.config.external_v4, v4(198, 51, 100, 9));
  EXPECT_EQ(a.config.external_v6, v6("2001:db8::9"));
  EXPECT_EQ(a.config.port_base, 30000);
  EXPECT_EQ(a.knobs.min_lifetime, 10u);
  EXPECT_EQ(a.knobs.max_lifetime, 10u);
  EXPECT_EQ(a.knobs.drop_next, 2u);
  EXPECT_EQ(a.knobs.drop_fraction, 0.5);
  EXPECT_EQ(a.config.seed, 9u);
  EXPECT_EQ(a.knobs.forced_result, pcpsim::kNoResources);
  EXPECT_EQ(a.knobs.forced_count, 1u);
  EXPECT_EQ(a.knobs.error_lifetime, 6u);
  EXPECT_EQ(a.config.epoch_start, 1000u);
  EXPECT_EQ(a.knobs.answer_prefix_length, 120);
  EXPECT_TRUE(a.knobs.answer_proxy_error_ignored);
  EXPECT_EQ(a.knobs.answer_ifacenr, 3);
  EXPECT_EQ(a.config.max_filters, 4u);
  EXPECT_EQ(a.config.max_port_set, 8);
  EXPECT_EQ(a.config.max_mappings, 5u);
  EXPECT_FALSE(a.knobs.address_check);
  EXPECT_EQ(a.config.announce_groups.at(1).port, 15350);
  EXPECT_FALSE(a.knobs.multicast_announce);
  EXPECT_EQ(a.mcast_if, "lo");
  EXPECT_FALSE(a.knobs.unicast_announce);
  EXPECT_EQ(a.control_path, "/tmp/c");
  EXPECT_TRUE(a.read_stdin);
  EXPECT_EQ(a.pid_file, "/tmp/p");
  EXPECT_TRUE(a.json);
}

TEST(PcpsimArgs, ResultAlways) {
  pcpsim::ArgsResult r = parse({"--result", "8", "--min-lifetime", "30", "--max-lifetime", "60"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.args.knobs.forced_result, 8);
  EXPECT_EQ(r.args.knobs.forced_count, 0u);
  EXPECT_EQ(r.args.knobs.min_lifetime, 30u);
  EXPECT_EQ(r.args.knobs.max_lifetime, 60u);
}

TEST(PcpsimArgs, BadArgumentsNameTheArgument) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "abc"}, "--port: "},
      {{"--port", "0"}, "--port: "},
      {{"--port"}, "--port: "},
      {{"--external", "nonsense"}, "--external: "},
      {{"--external", "0.0.0.0"}, "--external: "},
      {{"--lifetime", "0"}, "--lifetime: "},
      {{"--error-lifetime", "-1"}, "--error-lifetime: "},
      {{"--epoch", "x"}, "--epoch: "},
      {{"--drop-fraction", "2"}, "--drop-fraction: "},
      {{"--result", "SUCCESS"}, "--result: "},
      {{"--json=yes"}, "--json: takes no value"},
      {{"--frobnicate"}, "--frobnicate: unknown option"},
      {{"--min-lifetime", "100", "--max-lifetime", "50"}, "--min-lifetime: "},
      // Only full numeric addresses: no inet_aton shorthand, no names.
      {{"--listen", "1.2.3"}, "--listen: not a numeric"},
      {{"--listen", "127.1"}, "--listen: not a numeric"},
      {{"--listen", "0x7f.0.0.1"}, "--listen: not a numeric"},
      {{"--listen", "localhost"}, "--listen: not a numeric"},
      {{"--listen", "127.0.0.1%lo"}, "--listen: not a numeric"},
      {{"--listen", "fe80::1%"}, "--listen: not a numeric"},
      {{"--listen", "127.0.0.1", "-l", " 127.0.0.2"}, "-l: not a numeric"},
      // Option 100 carries a length of an IPv6 address at most.
      {{"--prefixlen", "129"}, "--prefixlen: "},
      {{"--prefixlen", "200"}, "--prefixlen: "},
  };
  for (const auto &[words, prefix] : cases) {
    pcpsim::ArgsResult r = parse(words);
    EXPECT_FALSE(r.ok) << words[0];
    EXPECT_EQ(r.error.rfind(prefix, 0), 0u) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

TEST(PcpsimArgs, ListenAddressesAndPrefixLengthsAtTheLimits) {
  pcpsim::ArgsResult r = parse({"-l", "fe80::1%lo", "-l", "192.0.2.1", "--prefixlen", "128"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.args.listen, (std::vector<std::string>{"fe80::1%lo", "192.0.2.1"}));
  EXPECT_EQ(r.args.knobs.answer_prefix_length, 128);
}

TEST(PcpsimArgs, HelpDocumentsEveryOptionAndCommand) {
  const std::string u = pcpsim::usage();
  for (const char *word : {"--listen",
                           "--port",
                           "--external",
                           "--port-base",
                           "--min-lifetime",
                           "--max-lifetime",
                           "--lifetime",
                           "--drop",
                           "--drop-fraction",
                           "--seed",
                           "--result",
                           "--result-once",
                           "--prefixlen",
                           "--proxy-error-ignored",
                           "--ifacenr",
                           "--max-filters",
                           "--max-port-set",
                           "--max-mappings",
                           "--no-address-check",
                           "--announce-port",
                           "--no-multicast",
                           "--mcast-if",
                           "--no-unicast-announce",
                           "--control",
                           "--stdin",
                           "--pid-file",
                           "--json",
                           "--help",
                           "SIGUSR1",
                           "SIGUSR2",
                           "SIGTERM",
                           "restart",
                           "announce",
                           "mappings",
                           "status"})
    EXPECT_NE(u.find(word), std::string::npos) << word;
  EXPECT_TRUE(parse({"--help"}).args.help);
  EXPECT_TRUE(parse({"-h"}).args.help);
}

}  // namespace
}  // namespace pcpsim_test
