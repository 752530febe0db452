// Helpers of the server list tests:
//  - a journal of everything a load tells, in order: context notify calls,
//    pcpcsock_update, the pcpserver_changed callback and item callbacks;
//  - a fixture running the frame of the test thread without a bus;
//  - the PCP server of the tests (support/pcpsim) under its name here;
//  - the MAP commands a netlink stand-in received.
#pragma once

#include <gtest/gtest.h>
#include <zvrt/zvrt.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "library/library.h"
#include "platform_svc/nlstandin.h"
#include "support/pcpsim/sim_server.h"
#include "support/zvtest.h"
#include "zorivazed/pcp.h"

namespace zvsl {

// ---- the journal ----

// Lines: "notify 2 1", "pcpcsock_update", "pcpserver_changed",
// "status #1 0", "deleted #1 6" (items by the number they were given).
class Journal {
 public:
  static Journal &get();
  void add(const std::string &line) { lines_.push_back(line); }
  // The lines since the last take.
  std::vector<std::string> take();
  // The number of an item (0: not one of the test's).
  int id_of(const pcpitem *item) const;
  void name(const pcpitem *item, int id);
  void forget(const pcpitem *item);
  void clear();

 private:
  std::vector<std::string> lines_;
  std::vector<std::pair<const pcpitem *, int>> ids_;
};

using Lines = std::vector<std::string>;

void notify_cb(int family, int lost);
void pcpserver_changed_cb();
void item_status_cb(pcpitem *item, pcpresult result);
void item_deleted_cb(pcpitem *item, pcpresult result);

// ---- addresses and files ----

inaddr addr(const std::string &text);
std::string text_of(const pcpaddr &a);
// The server a socket context sends to ("127.0.77.5"), or "netlink
// 10.0.0.1" for a netlink context (its own address).
std::string describe(const pcpc_ctx *ctx);
void write_serverlist(const std::string &text);
std::string read_file(const std::string &path);
bool exists(const std::string &path);

// ---- the fixture ----

// A fresh, empty /var/tmp for one test (a tmpfs over the process's private
// one), so that tests running in one process leave nothing to the next.
class FreshVarTmp {
 public:
  FreshVarTmp();
  ~FreshVarTmp();
  FreshVarTmp(const FreshVarTmp &) = delete;
  FreshVarTmp &operator=(const FreshVarTmp &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The frame of the test thread on the manual clock, without a bus; every
// context notify and the pcpserver_changed callback go to the journal.
class ListTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The first load (libpcp_init), then the journal is cleared.
  int init(const std::string &file);
  // A change announced: the file rewritten and the handler behind
  // "pcpserver_changed" run.
  void change(const std::string &file);

  // A MAP item numbered id. internal null: the context's own address.
  pcpitem *map_item(int id, pcpc_ctx *ctx, const char *internal, uint16_t iport, uint8_t protocol = 6);

  libpcp_state *st = nullptr;
  std::unique_ptr<FreshVarTmp> var_tmp;
};

// Serves the thread's sockets until nothing more happens.
void pump();

// ---- a PCP server ----

// pcpsim's engine on a loopback address, served by the thread's loop.
using zvtest::SimServer;

// ---- netlink ----

// A MAP command (2) the stand-in received: the internal port and the
// context's address it carried.
struct NlMap {
  uint16_t iport = 0;  // host order
  std::string address;
};
// The MAP commands among what the stand-in received until it stayed quiet
// for quiet_ms.
std::vector<NlMap> netlink_maps(zvtest::NlStandin &kernel, int quiet_ms = 200);

}  // namespace zvsl
