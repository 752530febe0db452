// Generic-netlink client: the kernel's controller, and a family played by
// the user-space stand-in (lookup, requests, replies, announcements).
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform_svc/nlstandin.h"
#include "support/zvtest.h"

namespace {

using zvtest::NlMessage;
using zvtest::NlStandin;

pid_t tid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// What the family handler saw (one thread's view).
struct seen_msg {
  std::vector<uint8_t> bytes;
  pid_t thread;
};
thread_local std::vector<seen_msg> t_seen;
thread_local bool t_close_in_handler = false;

int record(const nlmsghdr *nlh) {
  const auto *p = reinterpret_cast<const uint8_t *>(nlh);
  t_seen.push_back({std::vector<uint8_t>(p, p + nlh->nlmsg_len), tid()});
  if (t_close_in_handler) zvrt_genetlink_close();
  return 0;
}

int seen_at_least(void *n) {
  return t_seen.size() >= *static_cast<size_t *>(n);
}

bool wait_seen(size_t n, int ms = 2000) {
  return zvrt_loop_run_until(seen_at_least, &n, ms) != 0;
}

// A request as the library builds one: MAP command, flags 1 (request).
std::vector<uint8_t> map_request(uint16_t family) {
  uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return NlMessage(family, 2, 1, 0, NLM_F_REQUEST)
      .u32(1, 3600)
      .put(5, nonce, sizeof nonce)
      .u8(6, 17)
      .u16(7, 0x1f90)
      .bytes();
}

class GenetlinkKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    zvrt_genetlink_set_protocol(NETLINK_GENERIC);
    ASSERT_EQ(genetlink_init(), 0);
  }
  void TearDown() override { zvrt_genetlink_close(); }
};

TEST_F(GenetlinkKernel, ControllerResolves) {
  uint32_t info[4] = {};
  ASSERT_EQ(genetlink_get_family_info(info, "nlctrl"), 0);
  EXPECT_EQ(info[0], static_cast<uint32_t>(GENL_ID_CTRL));
  EXPECT_GE(info[1], 1u);
  EXPECT_EQ(info[2], 0u);
  EXPECT_EQ(genetlink_add_membership("nlctrl", "notify"), 0);
  EXPECT_EQ(genetlink_init(), 0) << "a second init keeps the socket";
}

TEST_F(GenetlinkKernel, MissingFamilyFailsCleanly) {
  zvtest::LogCapture log;
  uint32_t info[4] = {7, 7, 7, 7};
  EXPECT_LT(genetlink_get_family_info(info, "pcp"), 0);
  EXPECT_EQ(info[0], 7u) << "the output stays untouched";
  EXPECT_LT(genetlink_register_nlmsg_handler("pcp", record), 0);
  EXPECT_LT(genetlink_add_membership("pcp", "pcpannounce"), 0);
  EXPECT_TRUE(log.lines().empty()) << "a missing family is the caller's to report";
}

TEST(GenetlinkUse, CallsBeforeInitAreRefused) {
  zvtest::LogCapture log;
  uint32_t info[4];
  EXPECT_LT(genetlink_get_family_info(info, "nlctrl"), 0);
  std::vector<uint8_t> msg = map_request(0x2a);
  EXPECT_LT(genetlink_send_request(reinterpret_cast<nlmsghdr *>(msg.data()), "MAP"), 0);
  EXPECT_TRUE(log.contains("genetlink_init() not called"));
}

TEST(GenetlinkUse, NoStandinListeningFailsCleanly) {
  zvrt_genetlink_set_protocol(NlStandin::protocol());
  zvrt_genetlink_set_peer(NlStandin::unique_port());  // nobody is bound there
  ASSERT_EQ(genetlink_init(), 0);
  zvtest::LogCapture log;
  uint32_t info[4];
  EXPECT_LT(genetlink_get_family_info(info, "pcp"), 0);
  EXPECT_TRUE(log.contains("genetlink: pcp: lookup request to port"));
  zvrt_genetlink_close();
}

class GenetlinkStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    standin_.use();
    ASSERT_EQ(genetlink_init(), 0);
    t_seen.clear();
    t_close_in_handler = false;
  }
  void TearDown() override { zvrt_genetlink_close(); }

  // Resolves the family and registers the recorder; the family id.
  uint16_t attach() {
    uint32_t info[4] = {};
    EXPECT_EQ(genetlink_get_family_info(info, "pcp"), 0);
    EXPECT_EQ(genetlink_register_nlmsg_handler("pcp", record), 0);
    return static_cast<uint16_t>(info[0]);
  }

  NlStandin standin_{[] {
    NlStandin::family_def d;
    d.id = 0x2a;
    d.version = 3;
    d.hdrsize = 8;
    d.maxattr = 24;
    d.groups = {{"pcpother", 2}, {"pcpannounce", 5}};
    return d;
  }()};
};

TEST_F(GenetlinkStandin, LookupGivesTheFamilysWords) {
  uint32_t info[4] = {};
  ASSERT_EQ(genetlink_get_family_info(info, "pcp"), 0);
  EXPECT_EQ(info[0], 0x2au);
  EXPECT_EQ(info[1], 3u);
  EXPECT_EQ(info[2], 8u);
  EXPECT_EQ(info[3], 24u);
  EXPECT_LT(genetlink_get_family_info(info, "other"), 0);
  EXPECT_EQ(standin_.lookups(), 2u);
}

TEST_F(GenetlinkStandin, RequestArrivesWithItsBytes) {
  uint16_t id = attach();
  std::vector<uint8_t> msg = map_request(id);
  std::vector<uint8_t> sent = msg;
  ASSERT_EQ(genetlink_send_request(reinterpret_cast<nlmsghdr *>(msg.data()), "MAP 192.0.2.1:8080"), 0);
  NlStandin::request req;
  ASSERT_TRUE(standin_.wait_request(&req, 2000));
  ASSERT_EQ(req.bytes.size(), sent.size());
  // Length, type and flags as built; sequence number and port are the
  // client's; everything after the header unchanged.
  EXPECT_EQ(0, std::memcmp(req.bytes.data(), sent.data(), 8));
  EXPECT_NE(req.header()->nlmsg_seq, 0u);
  EXPECT_EQ(req.header()->nlmsg_pid, req.from);
  EXPECT_EQ(0, std::memcmp(req.bytes.data() + 16, sent.data() + 16, sent.size() - 16));
}

TEST_F(GenetlinkStandin, ReplyReachesTheHandlerOnceOnTheOwningThread) {
  uint16_t id = attach();
  std::vector<uint8_t> msg = map_request(id);
  ASSERT_EQ(genetlink_send_request(reinterpret_cast<nlmsghdr *>(msg.data()), "MAP"), 0);
  NlStandin::request req;
  ASSERT_TRUE(standin_.wait_request(&req, 2000));
  std::vector<uint8_t> answer = NlMessage(id, 2, 1, 8).u32(1, 1800).u8(3, 0).u32(4, 77).bytes();
  ASSERT_TRUE(standin_.reply(req, answer));  // reply, then the acknowledgement
  ASSERT_TRUE(wait_seen(1));
  zvrt_loop_wait(50);  // the acknowledgement is consumed, not delivered
  ASSERT_EQ(t_seen.size(), 1u);
  EXPECT_EQ(t_seen[0].thread, tid());
  ASSERT_EQ(t_seen[0].bytes.size(), answer.size());
  EXPECT_EQ(0, std::memcmp(t_seen[0].bytes.data() + 16, answer.data() + 16, answer.size() - 16));
  EXPECT_EQ(reinterpret_cast<const nlmsghdr *>(t_seen[0].bytes.data())->nlmsg_seq, req.header()->nlmsg_seq);
}

TEST_F(GenetlinkStandin, AnnouncementReachesTheGroupMember) {
  uint16_t id = attach();
  ASSERT_EQ(genetlink_add_membership("pcp", "pcpannounce"), 0);
  EXPECT_LT(genetlink_add_membership("pcp", "nosuchgroup"), 0);
  std::vector<uint8_t> ann = NlMessage(id, 1, 1, 8).u32(1, 0).u8(3, 0).u32(4, 5).bytes();
  ASSERT_TRUE(standin_.multicast(5, ann));
  ASSERT_TRUE(wait_seen(1));
  EXPECT_EQ(t_seen[0].bytes, ann);
  EXPECT_EQ(t_seen[0].thread, tid());
}

TEST_F(GenetlinkStandin, OthersSendersAreIgnored) {
  uint16_t id = attach();
  ASSERT_EQ(genetlink_add_membership("pcp", "pcpannounce"), 0);
  NlStandin impostor;  // same family, same group, another port
  ASSERT_TRUE(impostor.ok());
  ASSERT_TRUE(impostor.multicast(5, NlMessage(id, 1, 1, 8).u32(1, 0).bytes()));
  // Queued after the impostor's: once it is in, the other was passed over.
  std::vector<uint8_t> mark = NlMessage(id, 1, 1, 8).u32(1, 1).bytes();
  ASSERT_TRUE(standin_.multicast(5, mark));
  ASSERT_TRUE(wait_seen(1));
  zvrt_loop_run_once();
  ASSERT_EQ(t_seen.size(), 1u);
  EXPECT_EQ(t_seen[0].bytes, mark);
}

TEST_F(GenetlinkStandin, ErrorAnswerIsLoggedWithTheLabel) {
  uint16_t id = attach();
  zvtest::LogCapture log;
  // A command the stand-in does not know gets EOPNOTSUPP.
  std::vector<uint8_t> msg = NlMessage(id + 1, 9, 1, 0, NLM_F_REQUEST).bytes();
  ASSERT_EQ(genetlink_send_request(reinterpret_cast<nlmsghdr *>(msg.data()), "PEER 10.0.0.1:5060"), 0);
  for (int i = 0; i < 40 && !log.contains("genetlink: PEER 10.0.0.1:5060:"); i++) zvrt_loop_wait(50);
  EXPECT_TRUE(log.has(std::string("genetlink: PEER 10.0.0.1:5060: ") + std::strerror(EOPNOTSUPP)));
  EXPECT_TRUE(t_seen.empty());
}

TEST_F(GenetlinkStandin, HandlerMayCloseTheClient) {
  uint16_t id = attach();
  ASSERT_EQ(genetlink_add_membership("pcp", "pcpannounce"), 0);
  t_close_in_handler = true;
  std::vector<uint8_t> ann = NlMessage(id, 1, 1, 8).u32(1, 0).bytes();
  ASSERT_TRUE(standin_.multicast(5, ann));
  ASSERT_TRUE(standin_.multicast(5, ann));
  ASSERT_TRUE(wait_seen(1));
  zvrt_loop_wait(50);
  EXPECT_EQ(t_seen.size(), 1u) << "nothing is delivered after the close";
  EXPECT_EQ(genetlink_init(), 0) << "and the client opens again";
}

TEST_F(GenetlinkStandin, ThreadEndClosesItsClient) {
  bool ok = false;
  std::thread([&] {
    uint32_t info[4];
    ok = genetlink_init() == 0 && genetlink_get_family_info(info, "pcp") == 0 &&
         genetlink_add_membership("pcp", "pcpannounce") == 0;
  }).join();
  EXPECT_TRUE(ok);
}

// Each thread has its own client: a reply reaches only the thread whose
// request it answers.
TEST_F(GenetlinkStandin, RepliesGoToTheThreadThatAsked) {
  uint16_t id = attach();
  standin_.set_responder([id](const NlStandin::request &req) {
    std::vector<std::vector<uint8_t>> out;
    out.push_back(NlMessage(id, 2, 1, 8).u32(21, req.from).bytes());
    return out;
  });
  std::atomic<bool> ok{false};
  std::atomic<pid_t> other{0};
  std::thread t([&] {
    if (genetlink_init() != 0 || genetlink_register_nlmsg_handler("pcp", record) != 0) return;
    std::vector<uint8_t> msg = map_request(id);
    genetlink_send_request(reinterpret_cast<nlmsghdr *>(msg.data()), "MAP other");
    bool got = wait_seen(1);
    zvrt_loop_wait(50);
    other = tid();
    ok = got && t_seen.size() == 1 && t_seen[0].thread == tid();
    zvrt_genetlink_close();
  });
  t.join();
  EXPECT_TRUE(ok.load());
  zvrt_loop_wait(50);
  EXPECT_TRUE(t_seen.empty()) << "the main thread got another thread's reply";
  std::vector<uint8_t> msg = map_request(id);
  ASSERT_EQ(genetlink_send_request(reinterpret_cast<nlmsghdr *>(msg.data()), "MAP main"), 0);
  ASSERT_TRUE(wait_seen(1));
  EXPECT_EQ(t_seen[0].thread, tid());
  EXPECT_NE(t_seen[0].thread, other.load());
}

}  // namespace
