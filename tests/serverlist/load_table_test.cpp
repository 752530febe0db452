// The server list file read into the thread's two contexts: for each file
// (a first load, or a change from an earlier file) the result, the
// contexts afterwards and, in order, what the load told: context notify
// calls, pcpcsock_update and the pcpserver_changed callback.
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>

#include "ctx/ctx.h"
#include "serverlist/serverlist.h"
#include "serverlist/serverlist_support.h"

namespace {

using namespace zvsl;

struct load_case {
  const char *name;
  const char *before;  // the file of a first load before; null: this is the first load
  const char *file;    // null: the file is gone
  bool kernel;         // a netlink stand-in plays the kernel family
  int result;
  const char *v4;  // describe() of the contexts afterwards
  const char *v6;
  Lines journal;
  const char *message = nullptr;  // logged by the load
  // The context of before is still the same record.
  bool v4_kept = false;
  bool v6_kept = false;
};
void PrintTo(const std::pair<int, load_case> &c, std::ostream *os) {
  *os << c.second.name;
}

// $A and $B: loopback addresses of the case (no server listens there).
std::string fill(const char *text, const std::string &a, const std::string &b) {
  std::string s = text;
  for (size_t p; (p = s.find("$A")) != std::string::npos;) s.replace(p, 2, a);
  for (size_t p; (p = s.find("$B")) != std::string::npos;) s.replace(p, 2, b);
  return s;
}

const Lines kTail = {"pcpcsock_update", "pcpserver_changed"};
Lines with_tail(Lines head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

class Load : public ListTest, public testing::WithParamInterface<std::pair<int, load_case>> {};

TEST_P(Load, ContextsResultAndWhatIsTold) {
  const auto &[index, c] = GetParam();
  const std::string a = "127.0.78." + std::to_string(2 * index + 1);
  const std::string b = "127.0.78." + std::to_string(2 * index + 2);
  std::unique_ptr<zvtest::NlStandin> kernel;
  if (c.kernel) {
    kernel = std::make_unique<zvtest::NlStandin>();
    ASSERT_TRUE(kernel->ok());
    kernel->use();
  }
  zvtest::LogCapture log;
  pcpc_ctx *v4_before = nullptr;
  pcpc_ctx *v6_before = nullptr;
  int r;
  if (c.before != nullptr) {
    init(fill(c.before, a, b));
    v4_before = st->ctx_v4;
    v6_before = st->ctx_v6;
    log.clear();
    if (c.file != nullptr)
      write_serverlist(fill(c.file, a, b));
    else
      unlink("/var/tmp/pcpserver");
    // What the handler of "pcpserver_changed" does, with the result.
    filestrlist_reset(&st->serverlist);
    r = libpcp_load_serverlist();
  } else {
    write_serverlist(fill(c.file, a, b));
    r = libpcp_init(0);
  }
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(describe(st->ctx_v4), fill(c.v4, a, b));
  EXPECT_EQ(describe(st->ctx_v6), fill(c.v6, a, b));
  EXPECT_EQ(Journal::get().take(), c.journal);
  if (c.message != nullptr) {
    EXPECT_TRUE(log.has(c.message)) << testing::PrintToString(log.lines());
  }
  if (c.v4_kept) {
    EXPECT_EQ(st->ctx_v4, v4_before);
  }
  if (c.v6_kept) {
    EXPECT_EQ(st->ctx_v6, v6_before);
  }
  EXPECT_EQ(libpcp_init_called(), 1);
}

const load_case kCases[] = {
    // First loads.
    {"socket_line_then_netlink_line_of_the_same_family", nullptr, "$A\nnetlink 10.77.0.1\n", true, 0, "$A", "none",
     with_tail({"notify 2 0"})},
    {"netlink_keyword_alone",
     nullptr,
     "netlink\n",
     false,
     -1,
     "none",
     "none",
     {},
     "libpcp_init: /var/tmp/pcpserver:1 format error"},
    {"netlink_ipv6_then_another_ipv6", nullptr, "netlink 2001:db8:77::1\n::1\n", true, 0, "none",
     "netlink 2001:db8:77::1", with_tail({"notify 10 0"})},
    {"further_words_ignored", nullptr, "$A\tfurther words  here\n", false, 0, "$A", "none", with_tail({"notify 2 0"})},
    {"further_words_after_a_netlink_address_ignored", nullptr, "netlink 10.77.0.2 $B\n", true, 0, "netlink 10.77.0.2",
     "none", with_tail({"notify 2 0"})},
    {"malformed_second_line_after_a_valid_first",
     nullptr,
     "$A\nno-address\n::1\n",
     false,
     -1,
     "$A",
     "none",
     {"notify 2 0"},
     "libpcp_init: /var/tmp/pcpserver:2 format error"},
    {"keyword_is_case_sensitive",
     nullptr,
     "Netlink 10.77.0.1\n",
     true,
     -1,
     "none",
     "none",
     {},
     "libpcp_init: /var/tmp/pcpserver:1 format error"},
    {"address_out_of_range",
     nullptr,
     "300.1.2.3\n",
     false,
     -1,
     "none",
     "none",
     {},
     "libpcp_init: /var/tmp/pcpserver:1 format error"},
    // The line file leaves blank lines out (also those of blanks, tabs or
    // a carriage return), so they never reach the reader.
    {"blank_lines_left_out", nullptr, "\n$A\n \t \r\n\r\nnetlink 2001:db8:77::2\r\n", true, 0, "$A",
     "netlink 2001:db8:77::2", with_tail({"notify 2 0", "notify 10 0"})},
    {"families_created_in_file_order", nullptr, "netlink 2001:db8:77::3\n$A\n", true, 0, "$A", "netlink 2001:db8:77::3",
     with_tail({"notify 10 0", "notify 2 0"})},
    {"empty_file", nullptr, "", false, 1, "none", "none", kTail, "pcpc_create_ctx: no pcpserver found"},
    {"failed_netlink_line_does_not_count", nullptr, "netlink 10.77.0.3\n$A\n", false, 0, "$A", "none",
     with_tail({"notify 2 0"})},
    {"failed_socket_line_does_not_count", nullptr, "255.255.255.255\n$A\n", false, 0, "$A", "none",
     with_tail({"notify 2 0"})},
    {"nothing_can_be_created", nullptr, "netlink 10.77.0.3\nnetlink 2001:db8:77::4\n", false, 1, "none", "none", kTail,
     "pcpc_create_ctx: no pcpserver found"},

    // Changes from an earlier file.
    {"ipv6_line_removed", "$A\nnetlink 2001:db8:77::5\n", "$A\n", true, 0, "$A", "none", with_tail({"notify 10 1"}),
     nullptr, true},
    {"file_gone_ends_ipv4_then_ipv6", "netlink 2001:db8:77::6\n$A\n", nullptr, true, 1, "none", "none",
     with_tail({"notify 2 1", "notify 10 1"}), "pcpc_create_ctx: no pcpserver found"},
    {"file_emptied", "$A\n", "", false, 1, "none", "none", with_tail({"notify 2 1"})},
    {"same_socket_line", "$A\n", "$A\n", false, 0, "$A", "none", kTail, nullptr, true},
    {"same_socket_line_with_other_words", "$A\n", "$A  spare words\n", false, 0, "$A", "none", kTail, nullptr, true},
    {"socket_line_with_a_new_address", "$A\n", "$B\n", false, 0, "$B", "none", kTail, nullptr, true},
    {"socket_address_that_cannot_be_used", "$A\n", "255.255.255.255\n", false, 1, "none", "none",
     with_tail({"notify 2 1"})},
    {"socket_address_that_cannot_be_used_then_another_line", "$A\n", "255.255.255.255\n$B\n", false, 0, "$B", "none",
     with_tail({"notify 2 1", "notify 2 0"})},
    {"socket_to_netlink", "$A\n", "netlink 10.77.0.4\n", true, 0, "netlink 10.77.0.4", "none", kTail},
    {"socket_to_netlink_that_cannot_be_made", "$A\n", "netlink 10.77.0.4\n", false, 1, "none", "none",
     with_tail({"notify 2 1"})},
    {"socket_to_netlink_that_cannot_be_made_then_another_line", "$A\n", "netlink 10.77.0.4\n$B\n", false, 0, "$B",
     "none", with_tail({"notify 2 1", "notify 2 0"})},
    {"netlink_to_socket", "netlink 10.77.0.5\n", "$A\n", true, 0, "$A", "none", kTail},
    {"same_netlink_line", "netlink 10.77.0.6\n", "netlink 10.77.0.6\n", true, 0, "netlink 10.77.0.6", "none", kTail,
     nullptr, true},
    {"netlink_line_with_a_new_address", "netlink 10.77.0.6\n", "netlink 10.77.0.7\n", true, 0, "netlink 10.77.0.7",
     "none", kTail, nullptr, true},
    {"family_newly_in_the_file", "$A\n", "$A\nnetlink 2001:db8:77::7\n", true, 0, "$A", "netlink 2001:db8:77::7",
     with_tail({"notify 10 0"}), nullptr, true},
    {"family_newly_in_the_file_that_cannot_be_made", "$A\n", "$A\nnetlink 2001:db8:77::7\n", false, 0, "$A", "none",
     kTail, nullptr, true},
    // What the lines before the malformed one changed stays; the family
    // missing from what was read keeps its context.
    {"malformed_line_after_a_change",
     "$A\nnetlink 2001:db8:77::8\n",
     "$B\nnetlink\n",
     true,
     -1,
     "$B",
     "netlink 2001:db8:77::8",
     {},
     "libpcp_init: /var/tmp/pcpserver:2 format error",
     true,
     true},
};

std::vector<std::pair<int, load_case>> indexed_cases() {
  std::vector<std::pair<int, load_case>> out;
  int i = 0;
  for (const auto &c : kCases) out.emplace_back(i++, c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Files, Load, testing::ValuesIn(indexed_cases()),
                         [](const auto &tp) { return std::string(tp.param.second.name); });

// A load asked for from inside a load (here by a notify callback) runs once
// the running one is done, on the file as it is then.
std::function<void()> g_on_notify;
void reloading_notify_cb(int, int) {
  if (auto fn = std::exchange(g_on_notify, nullptr)) fn();
}

TEST_F(ListTest, ALoadAskedForByACallbackRunsAfterTheRunningOne) {
  ASSERT_EQ(libpcp_register_ctx_notifycb(reloading_notify_cb), 0);
  pcpc_ctx *created = nullptr;
  g_on_notify = [&] {
    created = st->ctx_v4;
    write_serverlist("127.0.78.201\n");
    libpcp_reload_serverlist();
  };
  EXPECT_EQ(init("127.0.78.200\n"), 0);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(st->ctx_v4, created);
  EXPECT_EQ(describe(st->ctx_v4), "127.0.78.201");
  EXPECT_EQ(libpcp_unregister_ctx_notifycb(reloading_notify_cb), 0);
}

TEST_F(ListTest, TheChangeHandlerReadsTheFileAgain) {
  ASSERT_EQ(init("127.0.78.202\n"), 0);
  // The same size and, within one time tick, the same time: only a fresh
  // read sees the new content.
  {
    std::ofstream f("/var/tmp/pcpserver", std::ios::in | std::ios::out);
    f << "127.0.78.203\n";
  }
  libpcp_reload_serverlist();
  EXPECT_EQ(describe(st->ctx_v4), "127.0.78.203");
  EXPECT_EQ(Journal::get().take(), kTail);
}

}  // namespace
