// Every allocation of an attach and of bringing an attachment in line
// failed in turn through the runtime's allocation seam: the attach fails
// with -3 and the message of the step that failed, and leaves nothing
// behind (no record, no user data or close callback on the socket, no
// item); a load logs the failed item and leaves the attachment as it was,
// to try again at the next load; with activation, nothing leaks either.
#include <cstring>

#include "csock_pcp/csock_support.h"
#include "csock_pcp/update.h"
#include "items/item.h"

namespace zvcsock {
namespace {

// The lines of the log that start with prefix.
std::vector<std::string> lines_of(const zvtest::LogCapture &log, const std::string &prefix) {
  std::vector<std::string> out;
  for (const auto &l : log.lines())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

class Alloc : public AttachTest {};

TEST_F(Alloc, EachFailedAllocationOfAnAttachIsReportedAndUndone) {
  init(list(true, true));
  csock *sk = open(Kind::tcp, "::", CSOCK_FLAG_DUALSTACK);
  ASSERT_NE(sk, nullptr);
  const std::string at = "pcpcsock_open_incoming: " + std::string(csock_getsockname(sk)) + ": ";
  const long live = zvrt_alloc_live();
  std::vector<std::string> reported;
  for (unsigned long n = 1; n < 100; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(n);
    int r = pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed);
    zvrt_alloc_fail_nth(0);
    if (r == 0 && lines_of(log, at).empty()) break;  // every allocation had its turn
    EXPECT_EQ(r, -3);
    std::vector<std::string> mine = lines_of(log, at);
    EXPECT_EQ(mine.size(), 1u);
    if (!mine.empty()) reported.push_back(mine[0].substr(at.size()));
    EXPECT_EQ(pcpcsock_exists(sk), 0);
    EXPECT_EQ(csock_get_userdata(sk, kPcpcsockKey), nullptr);
    next_turn();  // an item made before the failure goes
    EXPECT_TRUE(attachments().empty());
    EXPECT_EQ(zvrt_alloc_live(), live) << "left behind";
    EXPECT_EQ(libpcp_get_state()->ctx_v4->transport->items, nullptr);
    EXPECT_EQ(libpcp_get_state()->ctx_v6->transport->items, nullptr);
  }
  // The IPv6 item is made first, then the IPv4 one; each item's
  // description needs its extra record and the copy.
  EXPECT_EQ(reported,
            (std::vector<std::string>{"malloc failed: Cannot allocate memory", "strdup failed: Cannot allocate memory",
                                      "csock_push_closecb failed", "csock_set_userdata failed", "pcpc_map_alloc failed",
                                      "description not copied", "description not copied", "pcpc_map_alloc failed",
                                      "description not copied", "description not copied"}));
  EXPECT_EQ(pcpcsock_exists(sk), 1) << "attached once nothing failed";
  EXPECT_NE(pcpcsock_get_v4_item(sk), nullptr);
  EXPECT_NE(pcpcsock_get_v6_item(sk), nullptr);
  Calls::take();
  close(sk);
  next_turn();
  EXPECT_TRUE(attachments().empty());
  EXPECT_TRUE(Calls::get().empty());
}

TEST_F(Alloc, AFailedItemOfALoadIsLoggedAndTriedAgainAtTheNext) {
  init(list(true, false));
  csock *sk = open(Kind::udp, "::", CSOCK_FLAG_DUALSTACK);
  ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), 0);
  pcpitem *v4 = pcpcsock_get_v4_item(sk);
  // An IPv6 context appears without a load, so that only the attachment's
  // allocations are in the sweep.
  inaddr server6{};
  ASSERT_EQ(csock_str2inaddr("::1", &server6), 0);
  libpcp_state *lib = libpcp_get_state();
  lib->ctx_v6 = pcpc_create_sk(&server6, 0);
  ASSERT_NE(lib->ctx_v6, nullptr);
  const long live = zvrt_alloc_live();
  std::vector<std::string> reported;
  for (unsigned long n = 1; n < 100; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(n);
    pcpcsock_update();
    zvrt_alloc_fail_nth(0);
    if (pcpcsock_get_v6_item(sk) != nullptr) break;
    std::vector<std::string> mine = lines_of(log, "pcpcsock_update: ");
    EXPECT_EQ(mine.size(), 1u);
    if (!mine.empty()) reported.push_back(mine[0]);
    EXPECT_EQ(pcpcsock_get_v4_item(sk), v4) << "the attachment stays as it was";
    next_turn();
    EXPECT_EQ(zvrt_alloc_live(), live) << "left behind";
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"pcpcsock_update: pcpc_map_alloc failed (v6)",
                                                "pcpcsock_update: description not copied (v6)",
                                                "pcpcsock_update: description not copied (v6)"}));
  pcpitem *v6 = pcpcsock_get_v6_item(sk);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(std::memcmp(v6->nonce, record_of(sk)->nonce_v6, 12), 0);
}

// With activation every allocation of the activation fails in turn too:
// whatever became of the new item, the socket's close ends everything.
TEST_F(Alloc, ALoadOfAnActivatedAttachmentLeaksNothing) {
  zvsl::SimServer sim(v4_server);
  ASSERT_TRUE(sim.ok());
  init(list(true, false));
  inaddr server6{};
  ASSERT_EQ(csock_str2inaddr("::1", &server6), 0);
  libpcp_state *lib = libpcp_get_state();
  int created = 0;
  // Run 0 fails nothing: what the IPv4 context keeps after its first
  // answer (its epoch timer) is there before the runs that count.
  for (unsigned long n = 0; n <= 40; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const long live = zvrt_alloc_live();
    csock *sk = open(Kind::udp, "::", CSOCK_FLAG_DUALSTACK);
    ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), 0);
    ASSERT_EQ(pcpcsock_activate(sk), 0);
    lib->ctx_v6 = pcpc_create_sk(&server6, 0);
    ASSERT_NE(lib->ctx_v6, nullptr);
    zvtest::LogCapture log;
    zvrt_alloc_fail_nth(n);
    pcpcsock_update();
    zvrt_alloc_fail_nth(0);
    if (pcpitem *v6 = pcpcsock_get_v6_item(sk)) {
      if (n != 0) ++created;
      EXPECT_TRUE(v6->ctx == lib->ctx_v6 || v6->state == PCPC_STATE_DELETING) << pcpc_state_name(v6->state);
    }
    close(sk);
    next_turn();
    zvsl::pump();  // the IPv4 removal answered
    pcpc_ctx *ctx6 = lib->ctx_v6;
    lib->ctx_v6 = nullptr;
    pcpc_destroy(ctx6);
    next_turn();
    EXPECT_TRUE(attachments().empty());
    if (n != 0) {
      EXPECT_EQ(zvrt_alloc_live(), live) << "left behind";
    }
    if (HasFailure()) {
      zvtest::LogCapture report;
      zvrt_alloc_report();
      for (const std::string &line : report.lines()) ADD_FAILURE() << "live: " << line;
      break;
    }
  }
  EXPECT_GT(created, 30) << "most runs fail only inside the activation";
}

}  // namespace
}  // namespace zvcsock
