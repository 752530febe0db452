// The item state machine row by row: every event in every state, with the
// callbacks, publications and requests it causes, in order.
#include <gtest/gtest.h>

#include <map>

#include "harness.h"
#include "items/item.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/renewal.h"

namespace lifetest {
namespace {

using Events = std::vector<std::string>;

// One row of the state table: the test brings a fresh item into state, fires event on it, and
// compares what the harness recorded with the remaining fields. The last two fields have defaults
// so that most rows can stop at after. A row that expects a log line but no end has to write the
// -1 out to reach log, and deleted is then not looked at.
struct Cell {
  const char *event;
  const char *state;
  bool proxy;
  Events expect;              // the item's events during the event, in order
  const char *after;          // state afterwards, or "gone"
  int deleted = -1;           // deleted_callback's result when gone
  const char *log = nullptr;  // a line that must have been logged
};

// The sequences that several rows share. They must stand above kTable: objects of one source file
// are initialised in the order of their definitions, and the table copies these vectors while it
// is being built.
const Events kNone{};
// An item activated from allocated through pcpc_item_activate publishes allocated first, so those
// rows spell out their own list. Renewing an allocated item, or its renewal point, gives exactly
// this pair.
const Events kActivate{"pub activating", "send 600"};
const Events kSend{"send 600"};
// The kEnd sequences are for items that end within the event itself, and the digit is the result
// passed at the end. Rows that use them repeat it in deleted, so the result is checked both in the
// event list and in the track.
const Events kEnd0{"pub deleting", "del 0"};
const Events kEnd1{"puberr", "pub deleting", "del 1"};
const Events kEnd2{"puberr", "pub deleting", "del 2"};
const Events kEnd4{"puberr", "pub deleting", "del 4"};
// The item survives the error: the error is published and the callback gets the result, 4 after an
// error answer and 1 when no answer came, but there is no "pub deleting".
const Events kToErrorcheck4{"puberr", "cb 4"};
const Events kToErrorcheck1{"puberr", "cb 1"};
const Events kToActive{"pub active", "cb 0"};
// "turn" is recorded by run_event between the delete call and the next turn of the loop. "del 0"
// after it therefore means that the item outlives pcpc_item_delete and ends only in the following
// turn.
const Events kTurnDel0{"turn", "del 0"};
// Here the removal request, which asks for lifetime 0, goes out during the delete call, and the
// turn after it brings nothing more because the item waits for the answer.
const Events kDeactivate{"send 0", "turn"};

// Brings a fresh item into the named state.
pcpitem *reach(Harness &h, pcpc_ctx *ctx, const std::string &state, bool proxy) {
  // Set before the item is mapped, so that the context already has its proxy setting when the item
  // is created in it.
  ctx->proxy = proxy ? 1 : 0;
  pcpitem *item = h.map(ctx, 17, 5060, 0);
  if (state == "allocated") return item;
  // An item stays in deleting only between pcpc_item_delete and the next turn, so this path stops
  // without running that turn.
  if (state == "deleting") {
    // With proxy set, the short-term error below would end the item at once instead of taking it
    // to errorcheck. The flag is cleared for the way there and put back once the item is in
    // deleting.
    item->proxy = 0;
    pcpc_item_activate(item);
    pcpc_item_complete(item, PCPRESULT_ERROR, 8);
    pcpc_item_delete(item);
    item->proxy = proxy ? 1 : 0;
    return item;
  }
  pcpc_item_activate(item);
  if (state == "activating") return item;
  // Ask for this state only without proxy: a proxy item ends on this same answer, and the returned
  // pointer would no longer be usable. The table keeps to that. Code 8 matters to the errorcheck
  // rows, which tell a repeated code from a new one.
  if (state == "errorcheck") {
    pcpc_item_complete(item, PCPRESULT_ERROR, 8);
    return item;
  }
  // Grants 300 s, which takes the item from activating to active. The states below all start from
  // there, so their items hold a granted lifetime.
  pcpc_item_success(item, 300, 0);
  if (state == "active") return item;
  if (state == "renewing") {
    // Sends the renewal directly instead of through pcpc_item_renew, so start_time need not be
    // moved back as the renew event does.
    pcpc_item_execute(item, 1, 0, 0);
    return item;
  }
  // Deleting an active item sends the removal and leaves it unanswered, so the event under test
  // meets an item with a request outstanding.
  if (state == "deactivating") {
    pcpc_item_delete(item);
    return item;
  }
  // ADD_FAILURE rather than FAIL, because FAIL returns without a value and cannot be used in a
  // function that returns one. The caller's check of the state then stops the test.
  ADD_FAILURE() << "unknown state " << state;
  return item;
}

// Calls the entry point that belongs to the event directly, without a server or waiting for a
// timer, so only this one step lies between clearing the events and comparing them. The item may
// have ended on return, so the caller must not touch it before it has looked at the track.
void run_event(Harness &h, pcpitem *item, const std::string &event) {
  if (event == "activate") {
    pcpc_item_activate(item);
  } else if (event == "renew") {
    // Makes the item 5 s old first, as the renew rows cover the calls that are not refused.
    item->start_time = h.now() - 5;
    pcpc_item_renew(item, 0);
  } else if (event == "success") {
    pcpc_item_success(item, 300, 0);
  } else if (event == "success changed") {
    pcpc_item_success(item, 300, 1);
  } else if (event == "success 0") {
    pcpc_item_success(item, 0, 0);
  } else if (event == "error short") {
    pcpc_item_complete(item, PCPRESULT_ERROR, 8);
  } else if (event == "error short new") {
    // Code 2 differs from the 8 that reach used to enter errorcheck. The repeated 8 of "error
    // short" publishes nothing there, while this new code gives another "puberr".
    pcpc_item_complete(item, PCPRESULT_ERROR, 2);
  } else if (event == "error long") {
    pcpc_item_complete(item, PCPRESULT_ERROR, 3);
  } else if (event == "no answer") {
    pcpc_item_complete(item, PCPRESULT_NO_ANSWER, 7);
  } else if (event == "network error") {
    pcpc_item_network_error(item);
  } else if (event == "renewal point") {
    // A zero renew_sent_ms is left at zero instead of being moved below it, so states without a
    // recorded renewal pass through unchanged.
    if (item->renew_sent_ms) item->renew_sent_ms -= PCPC_RENEW_GAP_MS;  // the renewal went out 4 s ago
    pcpc_item_timer(item->timer, item);
  } else if (event == "last renewal point") {
    if (item->renew_sent_ms) item->renew_sent_ms -= PCPC_RENEW_GAP_MS;
    // With the 300 s granted by reach, lasttime becomes now - 300 and no later renewal point is
    // left. That is what sends a renewing item to errorcheck here, where the plain renewal point
    // sends the request again.
    item->lasttime = h.now() - item->lifetime;  // the granted lifetime ends now
    pcpc_item_timer(item->timer, item);
  } else if (event == "lifetime over") {
    // A lifetime of 10 s counted from a start 20 s ago ran out 10 s ago, so the timer call below
    // finds it over whatever the state.
    item->wanted_lifetime = 10;
    item->start_time = h.now() - 20;
    pcpc_item_timer(item->timer, item);
  } else if (event == "errorcheck tick") {
    pcpc_item_ec_handler(pcpc_item_ec(item), item);
  } else if (event == "delete") {
    pcpc_item_delete(item);
    // The mark has to go in before the turn runs: it separates what the delete call did itself
    // from what was put off, and the item still exists at this point.
    h.record(item, "turn");
    h.next_turn();
  } else {
    ADD_FAILURE() << "unknown event " << event;
  }
}

// Read a row as event, starting state, proxy, expected events, state afterwards. For example,
// "error short" in renewing with proxy activates an item, grants it 300 s, sends a renewal and
// then answers with code 8; the item must give "puberr", "pub deleting", "del 4" and be gone with
// result 4. Without proxy the same answer gives "puberr", "cb 4" and errorcheck. Event, state and
// proxy together must be unique, because the test name is made from them alone.
const std::vector<Cell> kTable = {
    // pcpc_item_activate
    {"activate", "allocated", false, {"pub allocated", "pub activating", "send 600"}, "activating"},
    {"activate", "activating", false, kNone, "activating"},
    {"activate", "active", false, kNone, "active"},
    {"activate", "renewing", false, kNone, "renewing"},
    {"activate", "errorcheck", false, kSend, "errorcheck"},
    {"activate", "deactivating", false, kActivate, "activating"},
    {"activate", "deleting", false, kNone, "deleting", -1, "pcpc_item_activate: "},
    {"activate", "allocated", true, {"pub allocated", "pub activating", "send 600"}, "activating"},
    {"activate", "active", true, kNone, "active"},
    {"activate", "deactivating", true, kActivate, "activating"},
    // pcpc_item_renew, not refused
    {"renew", "allocated", false, kActivate, "activating"},
    {"renew", "activating", false, kActivate, "activating"},
    {"renew", "active", false, kSend, "renewing"},
    {"renew", "renewing", false, kSend, "renewing"},
    {"renew", "errorcheck", false, kSend, "errorcheck"},
    {"renew", "deactivating", false, kActivate, "activating"},
    {"renew", "deleting", false, kNone, "deleting", -1, "pcpc_item_execute: "},
    {"renew", "active", true, kSend, "renewing"},
    {"renew", "deactivating", true, kActivate, "activating"},
    // answer, success, lifetime > 0
    {"success", "allocated", false, kNone, "allocated", -1, "pcpc_item_success: "},
    {"success", "activating", false, kToActive, "active"},
    {"success", "active", false, kNone, "active"},
    {"success changed", "active", false, {"chg", "pub active"}, "active"},
    {"success", "renewing", false, kNone, "active"},
    {"success changed", "renewing", false, {"chg", "pub renewing"}, "active"},
    {"success", "errorcheck", false, kToActive, "active"},
    {"success", "deactivating", false, kEnd0, "gone", 0},
    {"success", "deleting", false, kNone, "deleting", -1, "pcpc_item_success: "},
    {"success", "activating", true, kToActive, "active"},
    {"success", "active", true, {"chg", "pub active"}, "active"},
    {"success", "renewing", true, {"cb 0", "pub renewing"}, "active"},
    {"success changed", "renewing", true, {"cb 0", "pub renewing"}, "active"},
    {"success", "deactivating", true, kEnd0, "gone", 0},
    // answer, success, lifetime 0
    {"success 0", "allocated", false, kNone, "allocated", -1, "pcpc_item_success: "},
    // (no time granted to a request that asked for some: as an error with
    // code 7, in every state but deactivating)
    {"success 0", "activating", false, kToErrorcheck4, "errorcheck"},
    {"success 0", "active", false, kToErrorcheck4, "errorcheck"},
    {"success 0", "renewing", false, kToErrorcheck4, "errorcheck"},
    {"success 0", "errorcheck", false, {"puberr"}, "errorcheck"},
    {"success 0", "deactivating", false, kEnd0, "gone", 0},
    {"success 0", "activating", true, kEnd4, "gone", 4},
    {"success 0", "active", true, kEnd4, "gone", 4},
    {"success 0", "renewing", true, kEnd4, "gone", 4},
    // answer, error, short-term code
    {"error short", "allocated", false, kNone, "allocated", -1, "pcpc_item_complete: "},
    {"error short", "activating", false, kToErrorcheck4, "errorcheck"},
    {"error short", "active", false, kToErrorcheck4, "errorcheck"},
    {"error short", "renewing", false, kToErrorcheck4, "errorcheck"},
    {"error short", "errorcheck", false, kNone, "errorcheck"},
    {"error short new", "errorcheck", false, {"puberr"}, "errorcheck"},
    {"error short", "deactivating", false, kEnd4, "gone", 4},
    {"error short", "deleting", false, kNone, "deleting", -1, "pcpc_item_complete: "},
    {"error short", "activating", true, kEnd4, "gone", 4},
    {"error short", "active", true, kEnd4, "gone", 4},
    {"error short", "renewing", true, kEnd4, "gone", 4},
    // answer, error, long-term code
    {"error long", "activating", false, kEnd4, "gone", 4},
    {"error long", "active", false, kEnd4, "gone", 4},
    {"error long", "renewing", false, kEnd4, "gone", 4},
    {"error long", "errorcheck", false, kEnd4, "gone", 4},
    {"error long", "deactivating", false, kEnd4, "gone", 4},
    {"error long", "active", true, kEnd4, "gone", 4},
    // no answer: the request runtime ended
    {"no answer", "allocated", false, kNone, "allocated", -1, "pcpc_item_complete: "},
    {"no answer", "activating", false, kToErrorcheck1, "errorcheck"},
    {"no answer", "active", false, kToErrorcheck1, "errorcheck"},
    {"no answer", "renewing", false, kNone, "renewing"},
    {"no answer", "errorcheck", false, {"puberr"}, "errorcheck"},
    {"no answer", "deactivating", false, kEnd1, "gone", 1},
    {"no answer", "deleting", false, kNone, "deleting", -1, "pcpc_item_complete: "},
    {"no answer", "activating", true, kEnd1, "gone", 1},
    {"no answer", "active", true, {"cb 1"}, "active"},
    {"no answer", "renewing", true, kNone, "renewing"},
    {"no answer", "deactivating", true, kEnd1, "gone", 1},
    // no answer: network error
    {"network error", "allocated", false, kNone, "allocated"},
    {"network error", "activating", false, kToErrorcheck1, "errorcheck"},
    {"network error", "active", false, kToErrorcheck1, "errorcheck"},
    {"network error", "renewing", false, kNone, "renewing"},
    {"network error", "errorcheck", false, {"puberr"}, "errorcheck"},
    {"network error", "deactivating", false, kEnd0, "gone", 0},
    {"network error", "deleting", false, kNone, "deleting"},
    {"network error", "activating", true, kEnd1, "gone", 1},
    {"network error", "active", true, {"cb 1"}, "active"},
    {"network error", "deactivating", true, kEnd0, "gone", 0},
    // item timer, renewal point
    {"renewal point", "allocated", false, kActivate, "activating"},
    {"renewal point", "activating", false, kActivate, "activating"},
    {"renewal point", "active", false, kSend, "renewing"},
    // A renewal still unanswered at the next renewal point counts as given
    // up there (the request runtime itself never gives up): it is sent again
    // while a later point is armed; at the end of the granted lifetime the
    // item goes to errorcheck instead, as after an unanswered renewal.
    {"renewal point", "renewing", false, kSend, "renewing"},
    {"last renewal point", "renewing", false, kToErrorcheck1, "errorcheck"},
    // (with no renewal point left it waits the 4 s gap for the answer)
    {"last renewal point", "active", false, kSend, "renewing"},
    {"renewal point", "errorcheck", false, kSend, "errorcheck"},
    {"renewal point", "deactivating", false, kActivate, "activating"},
    {"renewal point", "deleting", false, kNone, "deleting", -1, "pcpc_item_timer: "},
    // item timer, wanted lifetime (with proxy: granted lifetime) over
    {"lifetime over", "allocated", false, kNone, "allocated", -1, "pcpc_item_complete: "},
    {"lifetime over", "activating", false, kEnd2, "gone", 2},
    {"lifetime over", "active", false, kEnd2, "gone", 2},
    {"lifetime over", "renewing", false, kEnd2, "gone", 2},
    {"lifetime over", "errorcheck", false, kEnd2, "gone", 2},
    {"lifetime over", "deactivating", false, kEnd2, "gone", 2},
    {"lifetime over", "deleting", false, kNone, "deleting", -1, "pcpc_item_timer: "},
    {"lifetime over", "activating", true, kEnd2, "gone", 2},
    {"lifetime over", "active", true, kEnd2, "gone", 2},
    {"lifetime over", "renewing", true, kEnd2, "gone", 2},
    {"lifetime over", "deactivating", true, kEnd2, "gone", 2},
    // errorcheck tick
    {"errorcheck tick", "errorcheck", false, kSend, "errorcheck"},
    // pcpc_item_delete
    {"delete", "allocated", false, kTurnDel0, "gone", 0},
    {"delete", "activating", false, kDeactivate, "deactivating"},
    {"delete", "active", false, kDeactivate, "deactivating"},
    {"delete", "renewing", false, kDeactivate, "deactivating"},
    {"delete", "errorcheck", false, kTurnDel0, "gone", 0},
    {"delete", "deactivating", false, {"turn"}, "deactivating"},
    {"delete", "deleting", false, kTurnDel0, "gone", 0, "pcpc_item_delete: "},
    {"delete", "allocated", true, kDeactivate, "deactivating"},
    {"delete", "activating", true, kDeactivate, "deactivating"},
    {"delete", "active", true, kDeactivate, "deactivating"},
};

// Empty on purpose: each test builds its own Harness, so no item, event or log line passes from
// one row to another.
class StateTable : public ::testing::TestWithParam<Cell> {};

TEST_P(StateTable, EventInState) {
  const Cell &c = GetParam();
  Harness h;
  pcpc_ctx *ctx = h.make_ctx();
  pcpitem *item = reach(h, ctx, c.state, c.proxy);
  ASSERT_NE(item, nullptr);
  // Fatal, so that a row whose starting state was not reached is not judged by the reactions of
  // some other state.
  ASSERT_EQ(state_of(item), c.state);
  // Taken before the event, while the item surely exists. Afterwards the track's id and fields
  // still tell what happened, even when the item itself is gone.
  Track &t = h.track(item);
  // Drops what reach caused on the way, such as "pub activating" and "send 600", so that only the
  // event's own effects are compared.
  h.clear_events();
  h.log.clear();

  run_event(h, item, c.event);

  // Compares the whole list, so an extra, missing or reordered event fails the row. kNone thus
  // demands that nothing at all was recorded.
  EXPECT_EQ(h.take_events(t.id), c.expect);
  // Wrapped in std::string because == between two const char pointers would compare addresses
  // instead of text.
  if (std::string(c.after) == "gone") {
    EXPECT_EQ(t.item, nullptr);
    EXPECT_EQ(t.deleted_result, c.deleted);
  } else {
    // Must come before state_of, which reads the item, and must be fatal for the same reason.
    ASSERT_NE(t.item, nullptr) << "item ended";
    EXPECT_EQ(state_of(item), c.after);
    EXPECT_EQ(t.deleted_calls, 0);
  }
  // A null log only means that no line is asked for; lines logged in such a row do not fail it.
  if (c.log) {
    EXPECT_TRUE(h.log.contains(c.log)) << "no log line with " << c.log;
  }
  h.end_everything();
}

// Builds the readable test name, for example "success 0" in active with proxy becomes
// success_0_active_proxy.
std::string cell_name(const ::testing::TestParamInfo<Cell> &info) {
  std::string name = std::string(info.param.event) + "_" + info.param.state + (info.param.proxy ? "_proxy" : "");
  // GoogleTest accepts only letters, digits and underscores here, so the spaces in event names are
  // replaced. The cast keeps isalnum from getting a negative value, for which it is undefined.
  for (char &ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// Makes one test per row, named like Lifecycle/StateTable.EventInState/renew_active, so a single
// row can be run with a filter. A new row in kTable needs no further registration.
INSTANTIATE_TEST_SUITE_P(Lifecycle, StateTable, ::testing::ValuesIn(kTable), cell_name);

}  // namespace
}  // namespace lifetest
