// WireDispatch of received messages by their header: too short, requests of
// the server, UNSUPP_VERSION whatever the version, other versions, the
// opcodes, and the rows the multicast socket applies.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "items/item.h"
#include "support/zvtest.h"
#include "wire/codec.h"
#include "wire/support/wire_support.h"

namespace {

using zvwire::announce_answer;
using zvwire::Answer;
using zvwire::answer_for;
using zvwire::Bytes;
using zvwire::hex;

class WireDispatch : public ::testing::Test {
 protected:
  zvwire::FakeCtx fake{AF_INET, "192.0.2.1", "192.0.2.254"};
  zvwire::Calls waiting_calls, active_calls;
  pcpitem *waiting = fake.map(&waiting_calls, 8080, 0);
  pcpitem *active = fake.map(&active_calls, 8081, 0x20);
  Bytes waiting_request, active_request;

  void SetUp() override {
    ASSERT_EQ(pcpc_item_activate(active), 0);
    active_request = fake.sent().back();
    pcpc_answer_map(fake.transport()->items, answer_for(active_request, Answer{}).data(), 60);
    ASSERT_EQ(active->state, uint32_t(PCPC_STATE_ACTIVE));
    ASSERT_EQ(pcpc_item_activate(waiting), 0);
    waiting_request = fake.sent().back();
    fake.ctx()->epoch_known = 0;  // as if no answer had come yet
    fake.clear_sent();
  }
  pcpc_dispatch_action dispatch(const Bytes &msg) { return pcpc_dispatch(fake.ctx(), msg.data(), msg.size()); }
  void mcast(const Bytes &msg) { pcpc_dispatch_mcast(fake.ctx(), msg.data(), msg.size()); }
  bool waiting_untouched() const {
    return waiting->state == PCPC_STATE_ACTIVATING && waiting_calls.status == 0 && waiting_calls.deleted == 0;
  }
};

TEST_F(WireDispatch, ShorterThan24BytesIsDropped) {
  const Bytes request = waiting_request;  // R = 0
  const Bytes unsupp = announce_answer(0, PCP_RESULT_UNSUPP_VERSION);
  const Bytes announce = announce_answer(1234);
  for (size_t len = 0; len < PCPC_HEADER_LEN; len++) {
    EXPECT_EQ(dispatch(Bytes(request.begin(), request.begin() + len)), PCPC_DISPATCH_DONE) << len;
    EXPECT_EQ(dispatch(Bytes(unsupp.begin(), unsupp.begin() + len)), PCPC_DISPATCH_DONE) << len;
    dispatch(Bytes(announce.begin(), announce.begin() + len));
    mcast(Bytes(unsupp.begin(), unsupp.begin() + len));
    mcast(Bytes(announce.begin(), announce.begin() + len));
  }
  EXPECT_TRUE(waiting_untouched());
  EXPECT_EQ(fake.ctx()->epoch_known, 0u);
}

// An answer that is not a multiple of 4 bytes or longer than 1100 bytes
// is not a PCP answer: a MAP answer makes nothing active, an ANNOUNCE runs
// no epoch check, an UNSUPP_VERSION ends nothing, on either socket. The
// longest valid length still counts.
TEST_F(WireDispatch, AnswersOfInvalidLengthChangeNothing) {
  auto sized = [](Bytes msg, size_t len) {
    msg.resize(len, 0);  // zero bytes: an option of code 0 and length 0 each
    return msg;
  };
  const Bytes map = answer_for(waiting_request, Answer{});
  const Bytes announce = announce_answer(4321);
  const Bytes unsupp = announce_answer(0, PCP_RESULT_UNSUPP_VERSION);
  for (size_t len : {61u, 62u, 63u, 65u, 1101u, 1102u, 1104u, 1200u, 2048u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(dispatch(sized(map, len)), PCPC_DISPATCH_DONE);
    dispatch(sized(announce, len));
    dispatch(sized(unsupp, len));
    mcast(sized(announce, len));
    mcast(sized(unsupp, len));
    mcast(sized(announce, 25));
    EXPECT_TRUE(waiting_untouched());
    EXPECT_EQ(fake.ctx()->epoch_known, 0u);
  }
  mcast(sized(announce, 1100));
  EXPECT_EQ(fake.ctx()->epoch_known, 1u);
  dispatch(sized(map, 1100));
  EXPECT_EQ(waiting->state, uint32_t(PCPC_STATE_ACTIVE));
}

TEST_F(WireDispatch, RequestOfTheServerIsAnsweredWithUnsuppOpcode) {
  struct Row {
    const char *name;
    Bytes msg;
  };
  Bytes odd_opcode = waiting_request;
  odd_opcode[1] = 0x55;
  odd_opcode[3] = 0x99;
  Bytes old_version = announce_answer(7);
  old_version[0] = 1;
  old_version[1] = 0x00;
  Bytes with_options = waiting_request;
  for (uint8_t b : zvwire::option(128, hex("41424344 45"))) with_options.push_back(b);
  for (const Row &row : {Row{"map request", waiting_request}, Row{"unknown opcode", odd_opcode},
                         Row{"version 1", old_version}, Row{"with options", with_options},
                         Row{"header only", Bytes(waiting_request.begin(), waiting_request.begin() + 24)}}) {
    EXPECT_EQ(dispatch(row.msg), PCPC_DISPATCH_ANSWER_REQUEST) << row.name;
    Bytes out(row.msg.size());
    ASSERT_EQ(pcpc_encode_unsupp_opcode(row.msg.data(), row.msg.size(), out.data()), int(row.msg.size()));
    Bytes expected = row.msg;
    expected[1] |= 0x80;
    expected[3] = 4;
    EXPECT_EQ(out, expected) << row.name;
  }
  EXPECT_TRUE(waiting_untouched());
  EXPECT_EQ(pcpc_encode_unsupp_opcode(waiting_request.data(), 23, nullptr), -1);
}

// Result code 1 ends every item with a request outstanding, whatever the
// version and opcode of the answer; items without one stay.
struct UnsuppRow {
  uint8_t version;
  uint8_t opcode;
};
void PrintTo(const UnsuppRow &r, std::ostream *os) {
  *os << "version " << int(r.version) << " opcode " << int(r.opcode);
}

class WireDispatchUnsupp : public WireDispatch, public ::testing::WithParamInterface<UnsuppRow> {};

TEST_P(WireDispatchUnsupp, EndsWaitingItems) {
  Bytes msg = announce_answer(0, PCP_RESULT_UNSUPP_VERSION, GetParam().version);
  msg[1] = uint8_t(0x80 | GetParam().opcode);
  msg.resize(80, 0);  // long enough for any opcode's data; the nonce matches nothing
  EXPECT_EQ(dispatch(msg), PCPC_DISPATCH_DONE);
  EXPECT_EQ(waiting_calls.deleted, 1);
  EXPECT_EQ(waiting_calls.last_deleted, PCPRESULT_ERROR);
  EXPECT_EQ(active->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_EQ(active_calls.deleted, 0);
  EXPECT_EQ(fake.item_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, WireDispatchUnsupp,
                         ::testing::Values(UnsuppRow{0, 0}, UnsuppRow{1, 1}, UnsuppRow{2, 0}, UnsuppRow{2, 1},
                                           UnsuppRow{2, 2}, UnsuppRow{2, 9}, UnsuppRow{3, 1}, UnsuppRow{255, 127}),
                         [](const ::testing::TestParamInfo<UnsuppRow> &p) {
                           return "v" + std::to_string(p.param.version) + "_op" + std::to_string(p.param.opcode);
                         });

TEST_F(WireDispatch, UnsuppVersionRecordsTheCode) {
  // The item ends inside the walk; its code is what the caller saw.
  uint8_t code_seen = 0xff;
  struct Probe {
    static void deleted(pcpitem *item, pcpresult) { *static_cast<uint8_t *>(item->userdata) = item->result_code; }
  };
  waiting->deleted_callback = Probe::deleted;
  waiting->userdata = &code_seen;
  dispatch(announce_answer(0, PCP_RESULT_UNSUPP_VERSION));
  EXPECT_EQ(code_seen, 1);
}

TEST_F(WireDispatch, OtherVersionsAreDropped) {
  for (uint8_t version : std::initializer_list<uint8_t>{0, 1, 3, 255}) {
    Answer a;
    a.version = version;
    EXPECT_EQ(dispatch(answer_for(waiting_request, a)), PCPC_DISPATCH_DONE);
    dispatch(announce_answer(500, 0, version));
  }
  EXPECT_TRUE(waiting_untouched());
  EXPECT_EQ(fake.ctx()->epoch_known, 0u);
}

TEST_F(WireDispatch, MapAnswerReachesItsItem) {
  dispatch(answer_for(waiting_request, Answer{}));
  EXPECT_EQ(waiting->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_EQ(waiting_calls.status, 1);
}

TEST_F(WireDispatch, AnnounceAnswerRunsTheEpochCheck) {
  dispatch(announce_answer(4321));
  EXPECT_EQ(fake.ctx()->epoch_known, 1u);
  EXPECT_EQ(fake.ctx()->server_epoch, 4321u);
}

TEST_F(WireDispatch, AnnounceWithAnErrorCodeIsDropped) {
  for (uint8_t code : std::initializer_list<uint8_t>{2, 3, 4, 8, 13, 200}) dispatch(announce_answer(4321, code));
  EXPECT_EQ(fake.ctx()->epoch_known, 0u);
  EXPECT_TRUE(waiting_untouched());
}

TEST_F(WireDispatch, UnknownOpcodesAreDropped) {
  for (uint8_t opcode : std::initializer_list<uint8_t>{3, 4, 98, 127}) {
    Bytes msg = answer_for(waiting_request, Answer{});
    msg[1] = uint8_t(0x80 | opcode);
    EXPECT_EQ(dispatch(msg), PCPC_DISPATCH_DONE);
  }
  EXPECT_TRUE(waiting_untouched());
  EXPECT_EQ(fake.ctx()->epoch_known, 0u);
}

TEST_F(WireDispatch, MulticastTakesOnlyAnnounceAnswers) {
  mcast(answer_for(waiting_request, Answer{}));  // a MAP answer
  EXPECT_TRUE(waiting_untouched());
  Bytes request = announce_answer(99);
  request[1] = 0x00;  // an ANNOUNCE request (R = 0): not answered here
  mcast(request);
  Bytes v1 = announce_answer(99, 0, 1);
  mcast(v1);
  EXPECT_EQ(fake.ctx()->epoch_known, 0u);
  mcast(announce_answer(99));
  EXPECT_EQ(fake.ctx()->epoch_known, 1u);
  EXPECT_EQ(fake.ctx()->server_epoch, 99u);
  EXPECT_TRUE(fake.sent().empty());
}

// Nothing on the announcement port answers a request of ours: an
// announcement with any error code, UNSUPP_VERSION included, is dropped
// there, whatever its version and opcode; the same UNSUPP_VERSION on the
// client socket still ends the waiting items.
TEST_F(WireDispatch, MulticastTakesNoErrorCode) {
  struct Row {
    const char *name;
    Bytes msg;
  };
  Bytes map_unsupp = answer_for(waiting_request, Answer{});
  map_unsupp[3] = PCP_RESULT_UNSUPP_VERSION;
  for (const Row &row : {Row{"unsupp version", announce_answer(0, PCP_RESULT_UNSUPP_VERSION)},
                         Row{"unsupp version, epoch", announce_answer(1234, PCP_RESULT_UNSUPP_VERSION)},
                         Row{"unsupp version 1", announce_answer(0, PCP_RESULT_UNSUPP_VERSION, 1)},
                         Row{"unsupp version as map", map_unsupp}, Row{"not authorized", announce_answer(77, 2)},
                         Row{"no resources", announce_answer(77, 8)}, Row{"code 200", announce_answer(77, 200)}}) {
    mcast(row.msg);
    EXPECT_TRUE(waiting_untouched()) << row.name;
    EXPECT_EQ(fake.ctx()->epoch_known, 0u) << row.name;
  }
  EXPECT_EQ(active->state, uint32_t(PCPC_STATE_ACTIVE));
  EXPECT_TRUE(fake.sent().empty());
  dispatch(announce_answer(0, PCP_RESULT_UNSUPP_VERSION));
  EXPECT_EQ(waiting_calls.deleted, 1);
}

}  // namespace
