// The ends of an attachment and of one family's mapping: pcpcsock_close and
// the socket layer's close, with and without items, activated or not (the
// mappings are removed with lifetime-0 requests of the same nonce, the
// record goes once the last item is gone); deactivation and close of one
// family; the relays, which fall silent once the socket is gone.
#include <cstring>
#include <memory>

#include "csock_pcp/csock_support.h"
#include "items/item.h"

namespace zvcsock {
namespace {

using zvsl::pump;
using zvsl::SimServer;

std::vector<std::string> maps_of(const SimServer &sim, const uint32_t nonce[3]) {
  std::vector<std::string> out;
  for (const auto &r : sim.maps())
    out.push_back(std::to_string(r.lifetime) + (std::memcmp(r.nonce.data(), nonce, 12) == 0 ? "" : " foreign nonce"));
  return out;
}

enum class How { pcpcsock_close, socket_closed };

struct end_case {
  const char *name;
  How how;
  bool has_item;   // the family has its context
  bool activated;  // pcpcsock_activate before the end
  bool freed_at_once;
  std::vector<std::string> maps;  // lifetimes the server saw, each of the attachment's nonce
};

class End : public AttachTest, public testing::WithParamInterface<end_case> {};

TEST_P(End, MappingsRemovedAndRecordFreed) {
  const end_case &c = GetParam();
  SimServer sim(v4_server);
  ASSERT_TRUE(sim.ok());
  init(list(c.has_item, !c.has_item));
  csock *sk = open(Kind::tcp, "0.0.0.0");
  ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), c.has_item ? 0 : 1);
  uint32_t nonce[3];
  std::memcpy(nonce, record_of(sk)->nonce_v4, sizeof nonce);
  if (c.activated) {
    pcpcsock_activate(sk);
    pump();
    if (c.has_item) {
      ASSERT_TRUE(pcpc_item_is_active(pcpcsock_get_v4_item(sk)));
    }
  }
  Calls::take();

  if (c.how == How::pcpcsock_close) {
    EXPECT_EQ(pcpcsock_close(sk), 0);
  } else {
    close(sk);
  }
  if (c.how == How::pcpcsock_close) {
    EXPECT_EQ(pcpcsock_exists(sk), 0);
    EXPECT_EQ(csock_get_userdata(sk, kPcpcsockKey), nullptr);
  }
  EXPECT_EQ(attachments().empty(), c.freed_at_once);
  next_turn();
  pump();
  EXPECT_TRUE(attachments().empty()) << "freed once the last item was gone";
  EXPECT_EQ(maps_of(sim, nonce), c.maps);
  EXPECT_TRUE(Calls::get().empty()) << "no callback once the socket is let go: " << Calls::get()[0];
  if (c.how == How::pcpcsock_close) {
    // The socket is free for a new attachment, and closing it later
    // reaches no freed record.
    EXPECT_EQ(pcpcsock_open_incoming(sk, "again", 0, 0, on_status, on_changed), c.has_item ? 0 : 1);
    close(sk);
    next_turn();
    EXPECT_TRUE(attachments().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, End,
    testing::Values(end_case{"close_without_item", How::pcpcsock_close, false, false, true, {}},
                    // Never activated: the items go too, nothing is sent.
                    end_case{"close_never_activated", How::pcpcsock_close, true, false, false, {}},
                    end_case{"close_activated", How::pcpcsock_close, true, true, false, {"600", "0"}},
                    end_case{"close_activated_without_item", How::pcpcsock_close, false, true, true, {}},
                    end_case{"socket_closed_without_item", How::socket_closed, false, false, true, {}},
                    end_case{"socket_closed_never_activated", How::socket_closed, true, false, false, {}},
                    end_case{"socket_closed_activated", How::socket_closed, true, true, false, {"600", "0"}}),
    [](const testing::TestParamInfo<end_case> &tp) { return std::string(tp.param.name); });

class EndOne : public AttachTest {
 protected:
  // A dual-stack socket with both families active, on servers of both.
  void both_active() {
    sim4 = std::make_unique<SimServer>(v4_server);
    sim6 = std::make_unique<SimServer>("::1");
    ASSERT_TRUE(sim4->ok() && sim6->ok());
    init(list(true, true));
    sk = open(Kind::udp, "::", CSOCK_FLAG_DUALSTACK);
    ASSERT_EQ(pcpcsock_open_incoming(sk, "svc", 0, 0, on_status, on_changed), 0);
    att = record_of(sk);
    pcpcsock_activate(sk);
    pump();
    ASSERT_TRUE(pcpc_item_is_active(pcpcsock_get_v4_item(sk)));
    ASSERT_TRUE(pcpc_item_is_active(pcpcsock_get_v6_item(sk)));
  }
  std::unique_ptr<SimServer> sim4, sim6;
  csock *sk = nullptr;
  pcpcsock_attachment *att = nullptr;
};

TEST_F(EndOne, DeactivatingOneFamilyKeepsTheAttachmentActivatedWhileTheOtherHasItsItem) {
  both_active();
  ASSERT_EQ(pcpcsock_deactivate_v4(sk), 0);
  EXPECT_EQ(pcpcsock_is_activated(sk), 1);
  pump();
  EXPECT_EQ(pcpcsock_get_v4_item(sk), nullptr);
  EXPECT_EQ(maps_of(*sim4, att->nonce_v4), (std::vector<std::string>{"600", "0"}));
  EXPECT_TRUE(pcpc_item_is_active(pcpcsock_get_v6_item(sk)));
  ASSERT_EQ(pcpcsock_deactivate_v6(sk), 0);
  EXPECT_EQ(pcpcsock_is_activated(sk), 0) << "no IPv4 item left";
  pump();
  EXPECT_EQ(pcpcsock_get_v6_item(sk), nullptr);
  EXPECT_EQ(maps_of(*sim6, att->nonce_v6), (std::vector<std::string>{"600", "0"}));
  EXPECT_EQ(pcpcsock_exists(sk), 1);
}

TEST_F(EndOne, ClosingOneFamilyOnlyDeactivatesItWhileTheOtherHasItsItem) {
  both_active();
  uint32_t n4[3], n6[3];
  std::memcpy(n4, att->nonce_v4, sizeof n4);
  std::memcpy(n6, att->nonce_v6, sizeof n6);
  ASSERT_EQ(pcpcsock_close_v6(sk), 0);
  EXPECT_EQ(pcpcsock_exists(sk), 1);
  pump();
  EXPECT_EQ(pcpcsock_get_v6_item(sk), nullptr);
  EXPECT_TRUE(pcpc_item_is_active(pcpcsock_get_v4_item(sk)));
  // Now IPv4 is the last: its close is the attachment's.
  ASSERT_EQ(pcpcsock_close_v4(sk), 0);
  EXPECT_EQ(pcpcsock_exists(sk), 0);
  pump();
  EXPECT_TRUE(attachments().empty());
  EXPECT_EQ(maps_of(*sim4, n4), (std::vector<std::string>{"600", "0"}));
  EXPECT_EQ(maps_of(*sim6, n6), (std::vector<std::string>{"600", "0"}));
}

TEST_F(EndOne, TheSocketLayersCloseRemovesBothMappings) {
  both_active();
  uint32_t n4[3], n6[3];
  std::memcpy(n4, att->nonce_v4, sizeof n4);
  std::memcpy(n6, att->nonce_v6, sizeof n6);
  Calls::take();
  close(sk);
  pump();
  EXPECT_TRUE(attachments().empty());
  EXPECT_EQ(maps_of(*sim4, n4), (std::vector<std::string>{"600", "0"}));
  EXPECT_EQ(maps_of(*sim6, n6), (std::vector<std::string>{"600", "0"}));
  EXPECT_TRUE(Calls::get().empty());
}

// The relays hand the caller's callbacks the socket; a changed mapping
// reaches the changed callback.
TEST_F(EndOne, RelaysNameTheSocket) {
  SimServer sim(v4_server);
  ASSERT_TRUE(sim.ok());
  init(list(true, false));
  csock *s = open(Kind::tcp, "0.0.0.0");
  csock_describe(s, "web");
  ASSERT_EQ(pcpcsock_open_incoming(s, "svc", 0, 0, on_status, on_changed), 0);
  pcpcsock_activate(s);
  pump();
  EXPECT_EQ(Calls::take(), (std::vector<std::string>{"status web v4 0"}));
  // The server starts adding a prefix length: the renewal's answer is a
  // change.
  sim.engine().knobs().answer_prefix_length = 24;
  for (int i = 0; i < 200 && Calls::get().empty(); ++i) {
    zvrt_clock_advance(5000);
    pump();
  }
  EXPECT_EQ(Calls::take(), (std::vector<std::string>{"changed web v4"}));
}

TEST_F(EndOne, CloseOfAnotherSocketsRecordIsRefused) {
  init(list(true, false));
  csock *a = open(Kind::tcp, "0.0.0.0");
  csock *b = open(Kind::tcp, "0.0.0.0");
  ASSERT_EQ(pcpcsock_open_incoming(a, "svc", 0, 0, on_status, on_changed), 0);
  // b carries a's record under the key (as a careless caller might set it).
  ASSERT_EQ(csock_set_userdata(b, kPcpcsockKey, record_of(a)), 0);
  zvtest::LogCapture log;
  EXPECT_EQ(pcpcsock_close(b), -1);
  EXPECT_EQ(pcpcsock_close_v4(b), -1);
  EXPECT_EQ(pcpcsock_close_v6(b), -1);
  EXPECT_EQ(log.lines(), std::vector<std::string>(3, "pcpcsock_close: socket does not match!"));
  EXPECT_EQ(pcpcsock_exists(a), 1);
  csock_unset_userdata(b, kPcpcsockKey);
}

}  // namespace
}  // namespace zvcsock
