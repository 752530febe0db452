// Allocation failures over a whole life of the library: start from the
// server list, a MAP item with a description and a filter, its activation,
// its renewal, its deletion and the exit, against a server on a loopback
// socket (127.0.52.1), on the manual clock. The n-th allocation fails, for
// every n in turn. Each run must end without a crash, with every block
// given back, and with an outcome that says what happened: a result, a
// callback or a log line; a mapping the library shows as held is renewed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "library/library.h"
#include "support/zvtest.h"
#include "wire/codec.h"
#include "wire/support/udp_peer.h"
#include "wire/support/wire_support.h"

namespace {

using zvwire::Bytes;

constexpr const char *kServer = "127.0.52.1";
constexpr uint32_t kGranted = 100;  // renewal between 50 and 62 s

struct Seen {
  int status = 0;
  int status_ok = 0;
  int last_status = -1;
  int deleted = 0;
  int deleted_result = -1;
};
void on_status(pcpitem *item, pcpresult result) {
  if (auto *s = static_cast<Seen *>(pcpc_item_get_userdata(item))) {
    s->status++;
    if (result == PCPRESULT_OK) s->status_ok++;
    s->last_status = result;
  }
}
void on_deleted(pcpitem *item, pcpresult result) {
  if (auto *s = static_cast<Seen *>(pcpc_item_get_userdata(item))) {
    s->deleted++;
    s->deleted_result = result;
  }
}

// What one run did, as text, and the faults it showed.
struct Life {
  std::string outcome;
  std::vector<std::string> faults;
  bool reported = false;  // a result, callback or log line told of a failure
  std::vector<std::string> log;
};

class AllocSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zvtest::private_var_tmp());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/var/tmp/no-such-bus", 1);
    setenv("ZVRT_CMD_DIR", "/var/tmp/cmd", 1);
    zvrt_clock_set_manual(1);
    std::ofstream(std::string("/var/tmp/pcpserver")) << kServer << "\n";
    server = std::make_unique<zvwire::UdpPeer>(kServer);
    boot_ms = zvrt_clock_now_ms();
  }

  uint32_t epoch() const { return uint32_t(1000 + (zvrt_clock_now_ms() - boot_ms) / 1000); }

  // Answers what reached the server: ANNOUNCE with the epoch, MAP with the
  // granted lifetime (0 for a removal). Counts the renewals of a held item.
  void serve(pcpitem *item, bool held) {
    for (const Bytes &d : server->drain()) {
      if (d.size() < PCPC_HEADER_LEN || d[0] != 2 || (d[1] & 0x80)) continue;
      const uint8_t opcode = d[1] & 0x7f;
      if (opcode == PCP_OPCODE_ANNOUNCE) {
        server->send(zvwire::announce_answer(epoch()));
      } else if (opcode == PCP_OPCODE_MAP && d.size() >= PCPC_MAP_LEN) {
        const uint32_t asked = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
        if (item && held && asked != 0) renewals++;
        zvwire::Answer a;
        a.epoch = epoch();
        a.lifetime = asked == 0 ? 0 : kGranted;
        server->send(zvwire::answer_for(d, a));
      }
    }
  }

  // One life of the library with the n-th allocation failing (0: none).
  Life cycle(unsigned long n) {
    Life run;
    std::ostringstream out;
    zvtest::LogCapture log;
    Seen seen;
    renewals = 0;
    zvrt_alloc_fail_nth(n);

    const int rc = libpcp_init(600);
    out << "init " << rc;
    if (rc != 0) run.reported = true;
    if (rc != 0 && rc != -2) run.faults.push_back("init says " + std::to_string(rc) + " for a good list");
    pcpc_ctx *ctx = libpcp_get_ctx_for_family(2);
    if ((rc == 0) != (ctx != nullptr)) run.faults.push_back("init result and context disagree");
    serve(nullptr, false);

    pcpitem *item = nullptr;
    if (ctx) {
      item = pcpc_map_alloc(ctx, 17, nullptr, 5060, nullptr, 0, 0, 0, on_status, nullptr, on_deleted);
      if (!item) {
        out << ", no item";
        run.reported = true;
      }
    }
    if (item) {
      pcpc_item_set_userdata(item, &seen);
      const int desc = pcpc_item_set_desc(item, "sweep", 5);
      const inaddr remote = zvwire::in("198.51.100.0");
      const int filter = pcpc_map_add_filter(item, 0, &remote, 24);
      const int activate = pcpc_item_activate(item);
      out << ", item " << desc << " " << filter << " " << activate;
      if (desc || filter || activate) run.reported = true;
    }

    // Activation, and the renewal at half the granted lifetime.
    bool held = false;
    int became_active_at = -1;
    for (int s = 1; s <= 80; s++) {
      zvrt_clock_advance(1000);
      const bool alive = item && seen.deleted == 0;
      held = alive && pcpc_item_is_active(item);
      if (held && became_active_at < 0) became_active_at = s;
      serve(item, held);
    }
    const bool alive = item && seen.deleted == 0;
    if (became_active_at >= 0) out << ", active at " << became_active_at << " s";
    out << ", " << renewals << " renewals";
    if (alive && pcpc_item_is_active(item) && renewals == 0 && became_active_at >= 0 && became_active_at < 15)
      run.faults.push_back("shown as held and never renewed");
    if (item && seen.status != seen.status_ok) run.reported = true;
    if (!ctx && !libpcp_get_ctx_for_family(2)) run.faults.push_back("the list was never loaded again");
    if (!ctx && libpcp_get_ctx_for_family(2)) out << ", loaded again";

    // Deletion and exit.
    if (alive) {
      pcpc_item_delete(item);
      for (int s = 0; s < 10 && seen.deleted == 0; s++) {
        zvrt_clock_advance(1000);
        serve(item, false);
      }
    }
    libpcp_prepare_exit();
    for (int s = 0; s < 6 && !libpcp_all_items_gone(); s++) {
      zvrt_clock_advance(1000);
      serve(nullptr, false);
    }
    libpcp_exit();
    zvrt_clock_advance(0);
    zvrt_alloc_fail_nth(0);
    serve(nullptr, false);
    forget_lines();

    if (item) {
      out << ", deleted " << seen.deleted_result;
      if (seen.deleted != 1) run.faults.push_back("deleted_callback ran " + std::to_string(seen.deleted) + " times");
      if (seen.deleted_result != PCPRESULT_OK) run.reported = true;
    }
    for (const std::string &line : log.lines())
      if (line.find("zelipc_create(") == std::string::npos) run.reported = true;
    run.outcome = out.str();
    run.log = log.lines();
    return run;
  }

  // Allocations that a clean life makes: with the failure set far ahead,
  // what is left of the count after the life tells.
  unsigned long allocations_of_a_life() {
    const unsigned long far = 1000000;
    zvrt_alloc_fail_nth(far);
    cycle_without_reset();
    unsigned long left = 0;
    for (;; left++) {
      void *p = zv_malloc(1);
      if (!p) break;
      zv_free(p);
    }
    zvrt_alloc_fail_nth(0);
    return far - left - 1;
  }
  // A clean life while a failure set by the caller stays pending.
  void cycle_without_reset() {
    Seen seen;
    renewals = 0;
    libpcp_init(600);
    pcpc_ctx *ctx = libpcp_get_ctx_for_family(2);
    serve(nullptr, false);
    pcpitem *item =
        ctx ? pcpc_map_alloc(ctx, 17, nullptr, 5060, nullptr, 0, 0, 0, on_status, nullptr, on_deleted) : nullptr;
    if (item) {
      pcpc_item_set_userdata(item, &seen);
      pcpc_item_set_desc(item, "sweep", 5);
      const inaddr remote = zvwire::in("198.51.100.0");
      pcpc_map_add_filter(item, 0, &remote, 24);
      pcpc_item_activate(item);
    }
    for (int s = 1; s <= 80; s++) {
      zvrt_clock_advance(1000);
      serve(item, item && seen.deleted == 0 && pcpc_item_is_active(item));
    }
    if (item && seen.deleted == 0) pcpc_item_delete(item);
    for (int s = 0; s < 10 && item && seen.deleted == 0; s++) {
      zvrt_clock_advance(1000);
      serve(item, false);
    }
    libpcp_prepare_exit();
    for (int s = 0; s < 6 && !libpcp_all_items_gone(); s++) {
      zvrt_clock_advance(1000);
      serve(nullptr, false);
    }
    libpcp_exit();
    zvrt_clock_advance(0);
    serve(nullptr, false);
    forget_lines();
  }
  // The lines of the server list stay cached as long as the thread; a load
  // that ran short of memory forgets them. The count of blocks is compared
  // without them.
  static void forget_lines() {
    if (libpcp_state *st = libpcp_get_state()) filestrlist_reset(&st->serverlist);
  }

  std::unique_ptr<zvwire::UdpPeer> server;
  uint64_t boot_ms = 0;
  int renewals = 0;
};

TEST_F(AllocSweep, EveryAllocationOfALifeFailsInTurn) {
  // A first life makes what lives as long as the thread (its library
  // state, debug handles, caches); the count is taken after it.
  const Life clean = cycle(0);
  ASSERT_TRUE(clean.faults.empty()) << clean.outcome;
  ASSERT_NE(clean.outcome.find("renewals"), std::string::npos);
  const long live = zvrt_alloc_live();
  const unsigned long total = allocations_of_a_life();
  ASSERT_EQ(zvrt_alloc_live(), live);
  ASSERT_GT(total, 10u) << "the count of allocations of a life";
  const Life again = cycle(0);
  ASSERT_EQ(zvrt_alloc_live(), live);

  std::set<std::string> outcomes;
  // A few beyond the count: a life does not always make exactly as many.
  for (unsigned long n = 1; n <= total + 10; n++) {
    const Life run = cycle(n);
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + ": " + run.outcome);
    EXPECT_EQ(zvrt_alloc_live(), live) << "blocks left behind";
    for (const std::string &fault : run.faults) ADD_FAILURE() << fault;
    if (run.outcome != again.outcome) {
      EXPECT_TRUE(run.reported) << "a different outcome that nothing told of";
    }
    outcomes.insert(run.outcome);
    if (HasFailure()) {
      for (const std::string &line : run.log) std::fprintf(stderr, "  log: %s\n", line.c_str());
      zvrt_alloc_report();
      break;
    }
  }
  EXPECT_GT(outcomes.size(), 3u) << "the failures reached several stages";
}

}  // namespace
