// The status record's event channel on a private dbus-daemon: records sent
// by one process reach the handlers of another decoded, through each of the
// three register forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_svc/privbus.h"
#include "status/itemstatus_record.h"
#include "status/status_support.h"
#include "support/zvtest.h"

namespace {

using zvstatus::Peer;
using zvstatus::run_until;
using zvstatus::v4;
using zvtest::PrivateBus;

// Records received by the handlers of this process (copies).
std::vector<pcpitemstatus *> g_got;
std::vector<void *> g_data;

void keep(const pcpitemstatus *s) {
  g_got.push_back(pcpitemstatus_clone(s));
}
void keep_with_data(const pcpitemstatus *s, void *data) {
  g_got.push_back(pcpitemstatus_clone(s));
  g_data.push_back(data);
}

void forget_all() {
  for (pcpitemstatus *s : g_got) pcpitemstatus_free(s);
  g_got.clear();
  g_data.clear();
}

pcpitemstatus *make(const std::function<void(pcpitemstatus &)> &set) {
  pcpitemstatus *s = pcpitemstatus_getcfg();
  if (s) set(*s);
  return s;
}

void set_desc(pcpitemstatus &s, const std::string &text) {
  zv_free(s.desc);
  s.desc = zv_strdup(text.c_str());
}

// The records the round trip carries.
std::vector<pcpitemstatus *> sample_records() {
  std::vector<pcpitemstatus *> out;
  // Empty description, every address zero.
  out.push_back(make([](pcpitemstatus &) {}));
  out.push_back(make([](pcpitemstatus &s) {
    s.iaddr = v4("0.0.0.0");
    s.caddr = v4("0.0.0.0");
    s.raddr = v4("::");
    s.eaddr = v4("::");
  }));
  out.push_back(make([](pcpitemstatus &s) {
    s.uniqid = 4711;
    s.is_map = 1;
    s.itemtype = PCPITEMTYPE_VOIP;
    s.protocol = 17;
    s.iprefixlen = 24;
    s.iaddr = v4("192.168.178.20");
    s.iport = 5060;
    s.iport_end = 5069;
    s.ifacenr = 3;
    s.use_ifaceaddr = 1;
    s.caddr = v4("192.168.178.21");
    set_desc(s, "voip phone");
    s.lifetime = INFINITE_LIFETIME;
    s.state = pcpitemstate_active;
    s.eprefixlen = 16;
    s.eaddr = v4("203.0.113.9");
    s.eport = 800;
    s.eport_end = 815;
    s.proxy_error_ignored = 1;
    s.flags = 7;
  }));
  out.push_back(make([](pcpitemstatus &s) {
    s.uniqid = 0xffffffffu;
    s.itemtype = -1;
    s.protocol = 255;
    s.iaddr = v4("2001:db8:1::10");
    s.iport = 65535;
    s.iport_end = 65535;
    s.ifacenr = -1;
    s.raddr = v4("2001:db8::7");
    s.rport = 443;
    s.caddr = v4("2001:db8:1::10");
    set_desc(s, "Zugriff f\xc3\xbcr \"alle\" <&>");
    s.lifetime = 0xffffffffu;
    s.state = pcpitemstate_error;
    s.result = PCPRESULT_SHUTDOWN;
    s.result_code = 255;
    s.eprefixlen = 128;
  }));
  out.push_back(make([](pcpitemstatus &s) {
    s.uniqid = 9;
    s.state = pcpitemstate_activating;
    set_desc(s, std::string(8000, 'd'));
  }));
  return out;
}

class StatusBus : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << "no private dbus-daemon"; }
  void TearDown() override { forget_all(); }

  PrivateBus bus_;
};

// ---- across two processes ----

zelipc *g_peer_ipc = nullptr;
int g_peer_tag = 0;

void echo(const pcpitemstatus *s) {
  pcpitemstatus_event_send(g_peer_ipc, "zvstatus_back_plain", s);
}
void echo_cbdata(const pcpitemstatus *s, void *data) {
  if (data == &g_peer_tag) pcpitemstatus_event_send(g_peer_ipc, "zvstatus_back_cbdata", s);
}
void echo_pair(const pcpitemstatus *s, void *data) {
  if (data == &g_peer_tag) pcpitemstatus_event_send(g_peer_ipc, "zvstatus_back_pair", s);
}

// The peer sends every record it gets back on a second event; it stops when
// told ('q') or after 20 seconds.
ZVSTATUS_PEER_ROLE(echo) {
  g_peer_ipc = zelipc_create("zvstatus-echo");
  if (!g_peer_ipc) return 10;
  pcpitemstatus_cbpair *pair = nullptr;
  if (pcpitemstatus_event_register(g_peer_ipc, "zvstatus_plain", echo) != 0) return 11;
  if (pcpitemstatus_event_register_cbdata(g_peer_ipc, "zvstatus_cbdata", echo_cbdata, &g_peer_tag) != 0) return 12;
  if (pcpitemstatus_event_register_with_cbdata(g_peer_ipc, "zvstatus_pair", echo_pair, &pair, &g_peer_tag) != 0)
    return 13;
  link.say('r');
  run_until([&] { return link.heard_something(); }, 20000);
  if (pcpitemstatus_unregister_with_cbdata(g_peer_ipc, "zvstatus_pair", &pair) != 0 || pair) return 14;
  if (pcpitemstatus_event_unregister(g_peer_ipc, "zvstatus_cbdata") != 0) return 15;
  if (pcpitemstatus_event_unregister(g_peer_ipc, "zvstatus_plain") != 0) return 16;
  zelipc_destroy(g_peer_ipc);
  return 0;
}

struct Form {
  const char *send;  // event the peer listens to
  const char *back;  // event it answers with
};
const Form kForms[] = {{"zvstatus_plain", "zvstatus_back_plain"},
                       {"zvstatus_cbdata", "zvstatus_back_cbdata"},
                       {"zvstatus_pair", "zvstatus_back_pair"}};

TEST_F(StatusBus, RoundTripAcrossProcesses) {
  Peer peer("echo");
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.hear(), 'r');
  zelipc *ipc = zelipc_create("zvstatus-main");
  ASSERT_NE(ipc, nullptr);
  for (const Form &f : kForms) ASSERT_EQ(pcpitemstatus_event_register(ipc, f.back, keep), 0) << f.back;

  std::vector<pcpitemstatus *> sent = sample_records();
  for (const Form &f : kForms) {
    SCOPED_TRACE(f.send);
    forget_all();
    for (pcpitemstatus *s : sent) ASSERT_EQ(pcpitemstatus_event_send(ipc, f.send, s), 0);
    ASSERT_TRUE(run_until([&] { return g_got.size() >= sent.size(); }, 10000)) << g_got.size() << " came back";
    ASSERT_EQ(g_got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++)
      EXPECT_EQ(*g_got[i], *sent[i]) << "record " << i << " differs in "
                                     << zvstatus::differing_fields(*g_got[i], *sent[i]);
  }

  peer.say('q');
  EXPECT_EQ(peer.wait_exit(), 0);
  for (const Form &f : kForms) EXPECT_EQ(pcpitemstatus_event_unregister(ipc, f.back), 0);
  zelipc_destroy(ipc);
  for (pcpitemstatus *s : sent) pcpitemstatus_free(s);
}

// ---- in one process (a process receives its own events) ----

class StatusChannel : public StatusBus {
 protected:
  void SetUp() override {
    StatusBus::SetUp();
    ipc_ = zelipc_create("zvstatus-self");
    ASSERT_NE(ipc_, nullptr);
    ASSERT_EQ(zelipc_event_register_notifier(ipc_, "zvstatus_marker", marker, &markers_), 0);
  }
  void TearDown() override {
    if (ipc_) {
      zelipc_event_unregister_notifier(ipc_, "zvstatus_marker");
      zelipc_destroy(ipc_);
    }
    StatusBus::TearDown();
  }

  // Sends a marker event and waits for it: whatever this process sent
  // before it has been delivered by then.
  bool sync() {
    int want = markers_ + 1;
    if (zelipc_event_send(ipc_, "zvstatus_marker", "", 0) != 0) return false;
    return run_until([&] { return markers_ >= want; }, 10000);
  }

  static void marker(zelipc *, const char *, const void *, size_t, void *data) { ++*static_cast<int *>(data); }

  zelipc *ipc_ = nullptr;
  int markers_ = 0;
};

TEST_F(StatusChannel, HandlerDataOfTheTwoPairForms) {
  int tag1 = 0, tag2 = 0;
  pcpitemstatus_cbpair *pair = nullptr;
  ASSERT_EQ(pcpitemstatus_event_register_cbdata(ipc_, "zvstatus_a", keep_with_data, &tag1), 0);
  ASSERT_EQ(pcpitemstatus_event_register_with_cbdata(ipc_, "zvstatus_b", keep_with_data, &pair, &tag2), 0);
  ASSERT_NE(pair, nullptr);
  pcpitemstatus *s = make([](pcpitemstatus &r) { r.uniqid = 5; });
  ASSERT_EQ(pcpitemstatus_event_send(ipc_, "zvstatus_a", s), 0);
  ASSERT_EQ(pcpitemstatus_event_send(ipc_, "zvstatus_b", s), 0);
  ASSERT_TRUE(sync());
  ASSERT_EQ(g_got.size(), 2u);
  EXPECT_EQ(g_data, (std::vector<void *>{&tag1, &tag2}));
  EXPECT_EQ(*g_got[0], *s);
  EXPECT_EQ(*g_got[1], *s);
  EXPECT_EQ(pcpitemstatus_event_unregister(ipc_, "zvstatus_a"), 0);
  EXPECT_EQ(pcpitemstatus_unregister_with_cbdata(ipc_, "zvstatus_b", &pair), 0);
  EXPECT_EQ(pair, nullptr);
  pcpitemstatus_free(s);
}

TEST_F(StatusChannel, RegisterWithCbdataWithoutSlotRegistersNothing) {
  long live = zvrt_alloc_live();
  EXPECT_EQ(pcpitemstatus_event_register_with_cbdata(ipc_, "zvstatus_c", keep_with_data, nullptr, nullptr), -1);
  EXPECT_EQ(zvrt_alloc_live(), live);
  pcpitemstatus *s = make([](pcpitemstatus &) {});
  ASSERT_EQ(pcpitemstatus_event_send(ipc_, "zvstatus_c", s), 0);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(g_got.empty());
  EXPECT_LT(pcpitemstatus_event_unregister(ipc_, "zvstatus_c"), 0);  // there is no notifier
  pcpitemstatus_free(s);
}

TEST_F(StatusChannel, RegisterWithCbdataWithoutMemoryFails) {
  pcpitemstatus_cbpair *pair = nullptr;
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(pcpitemstatus_event_register_with_cbdata(ipc_, "zvstatus_m", keep_with_data, &pair, nullptr), -1);
  zvrt_alloc_fail_nth(0);
  EXPECT_EQ(pair, nullptr);
  EXPECT_LT(pcpitemstatus_event_unregister(ipc_, "zvstatus_m"), 0);
}

TEST_F(StatusChannel, UnregisterWithCbdataWithoutSlotStillRemovesTheNotifier) {
  pcpitemstatus_cbpair *pair = nullptr;
  ASSERT_EQ(pcpitemstatus_event_register_with_cbdata(ipc_, "zvstatus_d", keep_with_data, &pair, nullptr), 0);
  EXPECT_EQ(pcpitemstatus_unregister_with_cbdata(ipc_, "zvstatus_d", nullptr), 0);
  pcpitemstatus *s = make([](pcpitemstatus &) {});
  ASSERT_EQ(pcpitemstatus_event_send(ipc_, "zvstatus_d", s), 0);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(g_got.empty());
  // The pair is still the caller's: releasing it with the slot leaves a
  // bus result for a notifier that is gone.
  EXPECT_LT(pcpitemstatus_unregister_with_cbdata(ipc_, "zvstatus_d", &pair), 0);
  EXPECT_EQ(pair, nullptr);
  pcpitemstatus_free(s);
}

// Payloads sent by something else than the library reach the handler as
// records of default values.
TEST_F(StatusChannel, GarbagePayloadsArriveAsDefaults) {
  ASSERT_EQ(pcpitemstatus_event_register(ipc_, "zvstatus_g", keep), 0);
  const std::vector<std::string> payloads = {"", std::string(1, '\0'), "not a record", "\x83\x01\x02\x03",
                                             "\xa1\x65state\x63"
                                             "bad"};
  for (const std::string &p : payloads) ASSERT_EQ(zelipc_event_send(ipc_, "zvstatus_g", p.data(), p.size()), 0);
  ASSERT_TRUE(sync());
  ASSERT_EQ(g_got.size(), payloads.size());
  pcpitemstatus *defaults = pcpitemstatus_getcfg();
  for (pcpitemstatus *got : g_got) EXPECT_EQ(*got, *defaults);
  pcpitemstatus_free(defaults);
  EXPECT_EQ(pcpitemstatus_event_unregister(ipc_, "zvstatus_g"), 0);
}

TEST_F(StatusChannel, NullHandlerOnlyDecodes) {
  ASSERT_EQ(pcpitemstatus_event_register(ipc_, "zvstatus_n", nullptr), 0);
  pcpitemstatus *s = make([](pcpitemstatus &r) { set_desc(r, "x"); });
  ASSERT_EQ(pcpitemstatus_event_send(ipc_, "zvstatus_n", s), 0);
  ASSERT_TRUE(sync());
  long live = zvrt_alloc_live();  // the bus's own blocks are there by now
  ASSERT_EQ(pcpitemstatus_event_send(ipc_, "zvstatus_n", s), 0);
  ASSERT_TRUE(sync());
  EXPECT_EQ(zvrt_alloc_live(), live);  // the decoded record was freed
  pcpitemstatus_free(s);
  EXPECT_EQ(pcpitemstatus_event_unregister(ipc_, "zvstatus_n"), 0);
}

TEST_F(StatusChannel, RecordTooLargeIsNotSent) {
  ASSERT_EQ(pcpitemstatus_event_register(ipc_, "zvstatus_l", keep), 0);
  pcpitemstatus *s = make([](pcpitemstatus &r) { set_desc(r, std::string(16384, 'x')); });
  EXPECT_EQ(pcpitemstatus_event_send(ipc_, "zvstatus_l", s), -1);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(g_got.empty());
  pcpitemstatus_free(s);
  EXPECT_EQ(pcpitemstatus_event_unregister(ipc_, "zvstatus_l"), 0);
}

// Without a channel every call fails and nothing else happens.
TEST(StatusNoChannel, CallsFail) {
  pcpitemstatus *s = pcpitemstatus_getcfg();
  ASSERT_NE(s, nullptr);
  EXPECT_LT(pcpitemstatus_event_send(nullptr, "zvstatus_x", s), 0);
  EXPECT_LT(pcpitemstatus_event_register(nullptr, "zvstatus_x", keep), 0);
  EXPECT_LT(pcpitemstatus_event_register_cbdata(nullptr, "zvstatus_x", keep_with_data, nullptr), 0);
  long live = zvrt_alloc_live();
  pcpitemstatus_cbpair *pair = nullptr;
  EXPECT_LT(pcpitemstatus_event_register_with_cbdata(nullptr, "zvstatus_x", keep_with_data, &pair, nullptr), 0);
  EXPECT_EQ(pair, nullptr);
  EXPECT_EQ(zvrt_alloc_live(), live);
  EXPECT_LT(pcpitemstatus_event_unregister(nullptr, "zvstatus_x"), 0);
  pcpitemstatus_free(s);
}

}  // namespace
