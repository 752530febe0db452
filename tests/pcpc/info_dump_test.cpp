// What pcpc info, pcpc dump and the router discovery read from others:
// command replies, socket and dump file names, the texts printed from
// them, rtnetlink route dumps; and the command lines of info and dump.
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "discovery.h"
#include "reply_text.h"

namespace pcpc {
namespace {

using namespace std::string_literals;

TEST(PcpcReply, StatusLineTextAndEnd) {
  struct Case {
    std::string bytes;
    bool ok;
    int code;
    std::string status, text;
  } cases[] = {
      {"225 pcpinfo follows.\nCTX AF_INET\n\0"s, true, 225, "pcpinfo follows.", "CTX AF_INET\n"},
      {"225 pcpinfo follows.\n\0"s, true, 225, "pcpinfo follows.", ""},
      {"500 unknown command: show pcpinfo\n\0"s, true, 500, "unknown command: show pcpinfo", ""},
      {"200 \n\0"s, true, 200, "", ""},
      {"225 pcpinfo follows.\nno end yet", false, -1, "", ""},  // the NUL has not arrived
      {"\0"s, false, -1, "", ""},
      {"22 short code\n\0"s, false, -1, "", ""},
      {"2250 long code\n\0"s, false, -1, "", ""},
      {"x25 letters\n\0"s, false, -1, "", ""},
      {"225 no line feed before the end\0\n"s, false, -1, "", ""},
      {"225 after the end\n\0ignored"s, true, 225, "after the end", ""},
  };
  for (const auto &c : cases) {
    Reply r;
    EXPECT_EQ(parse_reply(c.bytes, &r), c.ok) << c.bytes;
    if (!c.ok) continue;
    EXPECT_EQ(r.code, c.code) << c.bytes;
    EXPECT_EQ(r.status, c.status) << c.bytes;
    EXPECT_EQ(r.text, c.text) << c.bytes;
  }
}

TEST(PcpcReply, SocketAndDumpFileNames) {
  struct Case {
    std::string name;
    bool socket, dump;
    std::string program;
    long number;
  } cases[] = {
      {"pcpc-1234.ctl", true, false, "pcpc", 1234},
      {"my-daemon-77.ctl", true, false, "my-daemon", 77},
      {"upnpd-98765.libpcp.txt", false, true, "upnpd", 98765},
      {"a-b-1.libpcp.txt", false, true, "a-b", 1},
      {"pcpc-12x.ctl", false, false, "", 0},
      {"pcpc-.ctl", false, false, "", 0},
      {"-12.ctl", false, false, "", 0},
      {"pcpc-0.ctl", false, false, "", 0},
      {"pcpc-1234567890.ctl", false, false, "", 0},  // longer than any pid
      {"pcpc-12.ctl.old", false, false, "", 0},
      {"pcpc-12.libpcp.txt~", false, false, "", 0},
      {".ctl", false, false, "", 0},
      {"pcpserver", false, false, "", 0},
  };
  for (const auto &c : cases) {
    std::string program;
    long number = 0;
    EXPECT_EQ(parse_socket_name(c.name, &program, &number), c.socket) << c.name;
    if (c.socket) {
      EXPECT_EQ(std::make_pair(program, number), std::make_pair(c.program, c.number)) << c.name;
    }
    EXPECT_EQ(parse_dump_name(c.name, &program, &number), c.dump) << c.name;
    if (c.dump) {
      EXPECT_EQ(std::make_pair(program, number), std::make_pair(c.program, c.number)) << c.name;
    }
  }
}

// Descriptions come from whoever asked for a mapping (a LAN host through
// a UPnP service, say): nothing of them reaches the terminal as a command.
TEST(PcpcReply, PrintableTextKeepsNoTerminalCommands) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"desc \"web\"\n\ttab", "desc \"web\"\n\ttab"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"a\rb", "a\\x0db"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 stays
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},  // CSI as C1
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
      {"bad \xff\xfe", "bad \\xff\\xfe"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"literal \\x1b", "literal \\\\x1b"},  // told apart from an escape
      {"nul "s + '\0', "nul \\x00"},
  };
  for (const auto &c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(PcpcReply, JsonStringsAreValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"l\nt\t", "\"l\\nt\\t\""},
      {"\x1b\x7f", "\"\\u001b\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad \xff", "\"bad \\ufffd\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
  };
  for (const auto &c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
  EXPECT_EQ(split_lines(""), std::vector<std::string>{});
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string>{"a"}));
}

// Route dumps built message by message, as the kernel sends them.
class RouteDump {
 public:
  // A route; gateway "" for none.
  RouteDump &route(int family, int dst_len, const std::string &gateway, uint32_t priority = 0,
                   uint32_t table = RT_TABLE_MAIN, uint8_t type = RTN_UNICAST, bool table_attr = true) {
    nlmsghdr *nlh = start(RTM_NEWROUTE);
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<uint8_t>(family);
    rtm->rtm_dst_len = static_cast<uint8_t>(dst_len);
    rtm->rtm_table = static_cast<uint8_t>(table < 256 ? table : static_cast<uint32_t>(RT_TABLE_UNSPEC));
    rtm->rtm_type = type;
    if (table_attr) mnl_attr_put_u32(nlh, RTA_TABLE, table);
    mnl_attr_put_u32(nlh, RTA_PRIORITY, priority);
    mnl_attr_put_u32(nlh, RTA_OIF, 2);
    if (!gateway.empty()) put_addr(nlh, RTA_GATEWAY, family, gateway);
    return finish(nlh);
  }
  // A multipath default route with these gateways.
  RouteDump &multipath(int family, const std::vector<std::string> &gateways) {
    nlmsghdr *nlh = start(RTM_NEWROUTE);
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<uint8_t>(family);
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_type = RTN_UNICAST;
    nlattr *mp = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
    int ifindex = 3;
    for (const auto &g : gateways) {
      auto *nh = static_cast<rtnexthop *>(mnl_nlmsg_get_payload_tail(nlh));
      nlh->nlmsg_len += MNL_ALIGN(sizeof(rtnexthop));
      std::memset(nh, 0, sizeof *nh);
      nh->rtnh_ifindex = ifindex++;
      put_addr(nlh, RTA_GATEWAY, family, g);
      nh->rtnh_len = static_cast<unsigned short>(reinterpret_cast<char *>(mnl_nlmsg_get_payload_tail(nlh)) -
                                                 reinterpret_cast<char *>(nh));
    }
    mnl_attr_nest_end(nlh, mp);
    return finish(nlh);
  }
  RouteDump &done() { return finish(start(NLMSG_DONE)); }
  RouteDump &error(int err) {
    nlmsghdr *nlh = start(NLMSG_ERROR);
    auto *e = static_cast<nlmsgerr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    e->error = err;
    return finish(nlh);
  }
  RouteDump &raw(const std::vector<uint8_t> &bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

  std::vector<std::string> gateways(bool *ok = nullptr) const {
    std::vector<DefaultRoute> routes;
    bool r = parse_default_routes(bytes_.data(), bytes_.size(), &routes);
    if (ok) *ok = r;
    std::vector<std::string> out;
    for (const auto &d : routes)
      out.push_back(std::string(csock_inaddr2str(&d.gateway, 0)) + " metric " + std::to_string(d.priority) + " oif " +
                    std::to_string(d.oif));
    return out;
  }

 private:
  nlmsghdr *start(uint16_t type) {
    std::memset(buf_, 0, sizeof buf_);
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_MULTI;
    return nlh;
  }
  void put_addr(nlmsghdr *nlh, uint16_t type, int family, const std::string &text) {
    inaddr a{};
    ASSERT_EQ(csock_str2inaddr(text.c_str(), &a), 0) << text;
    if (family == AF_INET) {
      uint32_t net = htonl(a.a.ip4);
      mnl_attr_put(nlh, type, 4, &net);
    } else {
      mnl_attr_put(nlh, type, 16, a.a.ip6);
    }
  }
  RouteDump &finish(nlmsghdr *nlh) {
    bytes_.insert(bytes_.end(), buf_, buf_ + nlh->nlmsg_len);
    return *this;
  }
  alignas(nlmsghdr) uint8_t buf_[1024];
  std::vector<uint8_t> bytes_;
};

TEST(PcpcRoutes, DefaultRoutesOfTheMainTable) {
  RouteDump d;
  d.route(AF_INET, 24, "192.0.2.9")               // not a default route
      .route(AF_INET, 0, "198.51.100.1", 0, 100)  // another table
      .route(AF_INET, 0, "198.51.100.2", 0, RT_TABLE_MAIN, RTN_UNREACHABLE)
      .route(AF_INET, 0, "")         // no gateway (a device route)
      .route(AF_INET, 0, "0.0.0.0")  // no gateway either
      .route(AF_INET, 0, "192.0.2.1", 200)
      .route(AF_INET6, 0, "2001:db8::1", 1024)
      .route(AF_INET, 0, "192.0.2.3", 100, RT_TABLE_MAIN, RTN_UNICAST, false)  // table in the header only
      .route(AF_INET, 0, "203.0.113.1", 0, 1000, RTN_UNICAST, true)            // a table above 255
      .done()
      .route(AF_INET, 0, "192.0.2.77");  // after the end
  bool ok = false;
  EXPECT_EQ(d.gateways(&ok), (std::vector<std::string>{"192.0.2.1 metric 200 oif 2", "2001:db8::1 metric 1024 oif 2",
                                                       "192.0.2.3 metric 100 oif 2"}));
  EXPECT_TRUE(ok);
}

TEST(PcpcRoutes, MultipathTakesTheFirstGateway) {
  RouteDump d;
  d.multipath(AF_INET, {"192.0.2.5", "192.0.2.6"}).multipath(AF_INET6, {"2001:db8::5"});
  EXPECT_EQ(d.gateways(), (std::vector<std::string>{"192.0.2.5 metric 0 oif 3", "2001:db8::5 metric 0 oif 3"}));

  // A next hop claiming more than its attribute holds, or less than its
  // own header, gives no gateway (the bytes after it are another message's).
  RouteDump one;
  one.multipath(AF_INET, {"192.0.2.5"});
  size_t nh_len_at = sizeof(nlmsghdr) + sizeof(rtmsg) + sizeof(nlattr);  // rtnh_len of the first next hop
  for (uint8_t len : {uint8_t(0xf0), uint8_t(4)}) {
    std::vector<uint8_t> bytes = one.bytes();
    bytes[nh_len_at] = len;
    RouteDump after;
    after.route(AF_INET, 24, "192.0.2.9");  // not a default route: contributes nothing
    bytes.insert(bytes.end(), after.bytes().begin(), after.bytes().end());
    std::vector<DefaultRoute> routes;
    parse_default_routes(bytes.data(), bytes.size(), &routes);
    EXPECT_TRUE(routes.empty()) << int(len);
  }
}

TEST(PcpcRoutes, ErrorsAndBrokenMessages) {
  bool ok = true;
  RouteDump failed;
  failed.route(AF_INET, 0, "192.0.2.1").error(-EPERM);
  EXPECT_EQ(failed.gateways(&ok).size(), 1u);
  EXPECT_FALSE(ok);
  RouteDump acked;
  acked.error(0);
  acked.gateways(&ok);
  EXPECT_TRUE(ok);

  // Every cut of a good message is left out, and so is what follows it.
  RouteDump good;
  good.route(AF_INET, 0, "192.0.2.1");
  for (size_t len = 0; len < good.bytes().size(); len++) {
    std::vector<uint8_t> cut(good.bytes().begin(), good.bytes().begin() + static_cast<long>(len));
    std::vector<DefaultRoute> routes;
    parse_default_routes(cut.data(), cut.size(), &routes);
    EXPECT_TRUE(routes.empty()) << len;
  }
  // A gateway of the wrong length, an attribute running past its message.
  RouteDump wrong;
  wrong.route(AF_INET, 0, "192.0.2.1");
  std::vector<uint8_t> v6 = wrong.bytes();
  v6[sizeof(nlmsghdr)] = AF_INET6;  // rtm_family: 4 gateway bytes for an IPv6 route
  std::vector<DefaultRoute> routes;
  parse_default_routes(v6.data(), v6.size(), &routes);
  EXPECT_TRUE(routes.empty());
  RouteDump past;
  past.route(AF_INET, 0, "192.0.2.1");
  std::vector<uint8_t> bytes = past.bytes();
  bytes[bytes.size() - 8] = 0xff;  // the gateway attribute's length
  parse_default_routes(bytes.data(), bytes.size(), &routes);
  EXPECT_TRUE(routes.empty());
  // A length field of 0xffffffff after a good message ends the reading.
  std::vector<uint8_t> endless = good.bytes();
  for (int i = 0; i < 4; i++) endless.push_back(0xff);
  endless.resize(endless.size() + 12, 0);
  routes.clear();
  parse_default_routes(endless.data(), endless.size(), &routes);
  EXPECT_EQ(routes.size(), 1u);
  // An unaligned buffer reads the same.
  std::vector<uint8_t> shifted(1, 0);
  shifted.insert(shifted.end(), good.bytes().begin(), good.bytes().end());
  routes.clear();
  parse_default_routes(shifted.data() + 1, good.bytes().size(), &routes);
  EXPECT_EQ(routes.size(), 1u);
}

int parse(std::vector<std::string> words, Args *a, std::string *error) {
  words.insert(words.begin(), "pcpc");
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  return parse_args(static_cast<int>(argv.size()), argv.data(), a, error);
}

TEST(PcpcInspectArgs, InfoAndDump) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    std::string error_or_target;
    bool json, contents;
    int wait;
  } cases[] = {
      {{"info"}, 0, "", false, false, 2},
      {{"info", "upnpd"}, 0, "upnpd", false, false, 2},
      {{"info", "--json", "1234"}, 0, "1234", true, false, 2},
      {{"info", "-w", "5", "pcpc"}, 0, "pcpc", false, false, 5},
      {{"info", "--wait=7"}, 0, "", false, false, 7},
      {{"info", "-w9"}, 0, "", false, false, 9},
      {{"info", "--", "-odd"}, 0, "-odd", false, false, 2},
      {{"dump"}, 0, "", false, false, 2},
      {{"dump", "-c", "-w", "3"}, 0, "", false, true, 3},
      {{"dump", "--contents"}, 0, "", false, true, 2},
      {{"info", "a", "b"}, 2, "unexpected argument 'b'", false, false, 0},
      {{"info", "../x"}, 2, "bad PROGRAM or PID '../x'", false, false, 0},
      {{"info", "-c"}, 2, "option '-c' is not an option of 'info'", false, false, 0},
      {{"dump", "--json"}, 2, "option '--json' is not an option of 'dump'", false, false, 0},
      {{"dump", "pcpc"}, 2, "unexpected argument 'pcpc'", false, false, 0},
      {{"dump", "-w"}, 2, "option '-w' needs a value", false, false, 0},
      {{"dump", "-w", "0"}, 2, "bad number of seconds '0' for --wait (1 to 3600)", false, false, 0},
      {{"dump", "-w", "3601"}, 2, "bad number of seconds '3601' for --wait (1 to 3600)", false, false, 0},
      {{"dump", "-w", "-1"}, 2, "bad number of seconds '-1' for --wait (1 to 3600)", false, false, 0},
      {{"dump", "-c=1"}, 2, "option '-c=1' takes no value", false, false, 0},
      {{"info", "-s", "192.0.2.1"}, 2, "option '-s' is not an option of 'info'", false, false, 0},
  };
  for (const auto &c : cases) {
    Args a;
    std::string error;
    std::string what = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
    ASSERT_EQ(parse(c.words, &a, &error), c.rc) << what << ": " << error;
    if (c.rc != 0) {
      EXPECT_EQ(error, c.error_or_target) << what;
      continue;
    }
    EXPECT_EQ(a.command, c.words[0] == "info" ? Command::kInfo : Command::kDump) << what;
    EXPECT_EQ(a.target, c.error_or_target) << what;
    EXPECT_EQ(a.json, c.json) << what;
    EXPECT_EQ(a.contents, c.contents) << what;
    EXPECT_EQ(a.wait_secs, c.wait) << what;
  }
  Args a;
  std::string error;
  ASSERT_EQ(parse({"dump", "--help"}, &a, &error), 0);
  EXPECT_EQ(a.command, Command::kHelp);
  EXPECT_NE(usage(a.help_topic).find("usage: pcpc dump [-c] [-w SECS]"), std::string::npos);
  EXPECT_NE(usage("").find("pcpc info [--json] [-w SECS] [PROGRAM|PID]"), std::string::npos);
}

}  // namespace
}  // namespace pcpc
