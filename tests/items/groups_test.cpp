// Named groups and change sets with the wait timer.
#include "items/groups.h"

#include <string>

#include "items/items_support.h"
#include "lifecycle/lifecycle.h"
#include "support/zvtest.h"

namespace {

using namespace zvitems;

class Groups : public ContextTest {
 protected:
  int bucket_of(const pcpc_group *g) {
    for (int b = 0; b < LIBPCP_GROUP_BUCKETS; ++b)
      for (const pcpc_group *p = st->groups[b]; p != nullptr; p = p->next)
        if (p == g) return b;
    return -1;
  }
};

TEST(GroupHash, RotatesBySevenAndAddsSignedCharacters) {
  EXPECT_EQ(pcpc_group_hash(""), 0u);
  EXPECT_EQ(pcpc_group_hash("a"), 97u);
  EXPECT_EQ(pcpc_group_hash("ab"), (97u << 7) + 98u);
  // A character above 127 counts as negative.
  EXPECT_EQ(pcpc_group_hash("\xff"), 0xFFFFFFFFu);
  EXPECT_EQ(pcpc_group_hash("\xff"
                            "a"),
            ((0xFFFFFFFFu << 7) | (0xFFFFFFFFu >> 25)) + 97u);
  // Bits that leave at the top come back at the bottom.
  std::string five(5, 'z');
  uint32_t h = 0;
  for (char c : five) h = ((h << 7) | (h >> 25)) + static_cast<uint32_t>(c);
  EXPECT_EQ(pcpc_group_hash(five.c_str()), h);
  // Only the first 123 characters count.
  std::string a(123, 'q'), b = a + "tail";
  EXPECT_EQ(pcpc_group_hash(a.c_str()), pcpc_group_hash(b.c_str()));
}

TEST_F(Groups, CreatedOnceAndFoundAgainInItsBucket) {
  pcpc_group *g = pcpc_get_group("upnp");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(pcpc_get_group("upnp"), g);
  EXPECT_STREQ(pcpc_grpname(g), "upnp");
  EXPECT_EQ(bucket_of(g), static_cast<int>(pcpc_group_hash("upnp") & 31));
  EXPECT_NE(pcpc_get_group("upnp2"), g);
}

TEST_F(Groups, EmptyNameLivesInBucketZero) {
  pcpc_group *g = pcpc_get_group("");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(bucket_of(g), 0);
  EXPECT_EQ(pcpc_get_group(""), g);
  EXPECT_STREQ(pcpc_grpname(g), "");
}

TEST_F(Groups, NamesAreCutTo123Characters) {
  std::string common(123, 'n');
  pcpc_group *g = pcpc_get_group((common + std::string(77, 'x')).c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(pcpc_grpname(g)), common);
  EXPECT_EQ(pcpc_get_group((common + "other").c_str()), g);
  EXPECT_EQ(pcpc_get_group(common.c_str()), g);
}

TEST_F(Groups, ChainsKeepOrderOfCreation) {
  std::vector<std::string> same;
  for (int i = 0; same.size() < 3; ++i) {
    std::string name = "g" + std::to_string(i);
    if ((pcpc_group_hash(name.c_str()) & 31) == 5) same.push_back(name);
  }
  std::vector<pcpc_group *> made;
  for (const auto &n : same) made.push_back(pcpc_get_group(n.c_str()));
  std::vector<pcpc_group *> chain;
  for (pcpc_group *p = st->groups[5]; p != nullptr; p = p->next) chain.push_back(p);
  EXPECT_EQ(chain, made);
  EXPECT_EQ(pcpc_get_group(same[1].c_str()), made[1]);
}

TEST_F(Groups, AllocationFailureIsReportedAndNothingIsKept) {
  zvtest::LogCapture log;
  long live = zvrt_alloc_live();
  zvrt_alloc_fail_nth(1);
  EXPECT_EQ(pcpc_get_group("nomem"), nullptr);
  zvrt_alloc_fail_nth(0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("pcpc_get_group(nomem): malloc failed: ", 0), 0u) << log.lines()[0];
  EXPECT_EQ(zvrt_alloc_live(), live);
  for (pcpc_group *b : st->groups) EXPECT_EQ(b, nullptr);
  EXPECT_NE(pcpc_get_group("nomem"), nullptr);
}

class ChangeSet : public ContextTest {
 protected:
  pcpitem *member(uint16_t port, pcpc_group *group) {
    pcpitem *item = map("10.0.0.1", port, 17);
    pcpc_item_set_group(item, group);
    return item;
  }
  // An item whose deletion is under way: it stays in its list until the
  // deactivation ends.
  static void deactivating(pcpitem *item) { item->state = PCPC_STATE_DEACTIVATING; }
  void tick() { zvrt_clock_advance(1000); }
};

TEST_F(ChangeSet, BeginResetsMarksOfItsGroupOnly) {
  pcpc_group *g = pcpc_get_group("g");
  pcpitem *in = member(1, g);
  pcpitem *out = member(2, nullptr);
  pcpitem *v6item = map("2001:db8::1", 3);
  pcpc_item_set_group(v6item, g);
  in->mark = 2;
  out->mark = 1;
  v6item->mark = 1;
  EXPECT_EQ(pcpc_begin_change(g), 0);
  EXPECT_EQ(in->mark, 0u);
  EXPECT_EQ(v6item->mark, 0u);
  EXPECT_EQ(out->mark, 1u);
}

TEST_F(ChangeSet, CommitRightAfterBeginDeletesTheWholeGroup) {
  pcpc_group *g = pcpc_get_group("g");
  pcpitem *a = member(1, g);
  pcpitem *b = member(2, g);
  pcpitem *other = member(3, nullptr);
  pcpc_begin_change(g);
  pcpc_commit_change(g);
  EXPECT_EQ(list_of(v4), std::vector<pcpitem *>{other});
  zvrt_clock_advance(0);
  EXPECT_EQ(callback_log::get().count("deleted", a), 1);
  EXPECT_EQ(callback_log::get().count("deleted", b), 1);
  EXPECT_EQ(callback_log::get().count("deleted", other), 0);
}

TEST_F(ChangeSet, MarkedItemsAreActivatedOnlyWhenTheyHoldNothing) {
  pcpc_group *g = pcpc_get_group("g");
  pcpitem *fresh = member(1, g);
  pcpitem *active = member(2, g);
  pcpc_begin_change(g);
  pcpc_item_mark(fresh);
  pcpc_item_mark(active);
  active->state = PCPC_STATE_ACTIVE;
  pcpc_commit_change(g);
  EXPECT_EQ(fresh->state, uint32_t{PCPC_STATE_ACTIVATING});
  EXPECT_EQ(active->state, uint32_t{PCPC_STATE_ACTIVE});
  EXPECT_EQ(active->last_req, 0u);
  // The marks stay after the commit.
  EXPECT_EQ(fresh->mark, 1u);
  active->state = PCPC_STATE_ALLOCATED;
}

TEST_F(ChangeSet, WaitDeleteWithoutDeletionsIsActivatedAtOnce) {
  pcpc_group *g = pcpc_get_group("g");
  pcpitem *w = member(1, g);
  pcpc_begin_change(g);
  pcpc_item_mark_wait_delete(w);
  pcpc_commit_change(g);
  EXPECT_EQ(w->state, uint32_t{PCPC_STATE_ACTIVATING});
  EXPECT_EQ(g->timer == nullptr || !ctimer_is_running(&g->timer), true);
}

TEST_F(ChangeSet, WaitDeleteWaitsUntilTheDeletedItemsAreGone) {
  pcpc_group *g = pcpc_get_group("g");
  pcpitem *old = member(1, g);
  pcpitem *w = member(2, g);
  deactivating(old);
  pcpc_begin_change(g);
  pcpc_item_mark_wait_delete(w);
  pcpc_commit_change(g);
  EXPECT_EQ(w->state, uint32_t{PCPC_STATE_ALLOCATED});
  tick();
  tick();
  EXPECT_EQ(g->tries, 2u);
  EXPECT_EQ(w->state, uint32_t{PCPC_STATE_ALLOCATED});
  // The deactivation ends: the old item leaves the list.
  pcpc_item_release(old);
  zvrt_clock_advance(999);
  EXPECT_EQ(w->state, uint32_t{PCPC_STATE_ALLOCATED});
  zvrt_clock_advance(1);
  EXPECT_EQ(g->tries, 3u);
  EXPECT_EQ(w->state, uint32_t{PCPC_STATE_ACTIVATING});
  tick();
  EXPECT_EQ(g->tries, 3u);
}

TEST_F(ChangeSet, WaitDeleteGivesUpWaitingOnTheTenthFiring) {
  pcpc_group *g = pcpc_get_group("g");
  pcpitem *stuck = member(1, g);
  pcpitem *w = member(2, g);
  deactivating(stuck);
  pcpc_begin_change(g);
  pcpc_item_mark_wait_delete(w);
  pcpc_commit_change(g);
  for (int firing = 1; firing <= 9; ++firing) {
    tick();
    ASSERT_EQ(w->state, uint32_t{PCPC_STATE_ALLOCATED}) << firing;
  }
  tick();
  EXPECT_EQ(g->tries, 10u);
  EXPECT_EQ(w->state, uint32_t{PCPC_STATE_ACTIVATING});
  EXPECT_FALSE(ctimer_is_running(&g->timer));
}

TEST_F(ChangeSet, WaitTimerThatCannotStartActivatesAtOnce) {
  pcpc_group *g = pcpc_get_group("g");
  pcpitem *stuck = member(1, g);
  pcpitem *w = member(2, g);
  deactivating(stuck);
  pcpc_begin_change(g);
  pcpc_item_mark_wait_delete(w);
  zvrt_alloc_fail_nth(1);  // the timer's first arming allocates it
  pcpc_commit_change(g);
  zvrt_alloc_fail_nth(0);
  EXPECT_EQ(w->state, uint32_t{PCPC_STATE_ACTIVATING});
}

TEST_F(ChangeSet, GroupNoneHoldsTheItemsWithoutGroup) {
  pcpc_group *g = pcpc_get_group("g");
  pcpitem *loose = member(1, nullptr);
  pcpitem *kept = member(2, nullptr);
  pcpitem *grouped = member(3, g);
  pcpitem *stuck = member(4, nullptr);
  pcpitem *w = member(5, nullptr);
  deactivating(stuck);
  pcpc_begin_change(nullptr);
  pcpc_item_mark(kept);
  pcpc_item_mark_wait_delete(w);
  pcpc_commit_change(nullptr);
  EXPECT_EQ(list_of(v4), (std::vector<pcpitem *>{kept, grouped, stuck, w}));
  EXPECT_EQ(kept->state, uint32_t{PCPC_STATE_ACTIVATING});
  EXPECT_EQ(grouped->state, uint32_t{PCPC_STATE_ALLOCATED});
  // No record holds a wait timer for the group of none: its wait-delete
  // items go at once.
  EXPECT_EQ(w->state, uint32_t{PCPC_STATE_ACTIVATING});
  zvrt_clock_advance(0);
  EXPECT_EQ(callback_log::get().count("deleted", loose), 1);
}

}  // namespace
