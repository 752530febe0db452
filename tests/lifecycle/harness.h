// Test harness of the item lifecycle: the manual clock, server contexts
// whose `send` captures requests, items whose callbacks record what they
// are told, and every status publication in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "support/zvtest.h"

namespace lifetest {

// A request handed to a context's send.
struct Request {
  pcpc_ctx *ctx;
  uint64_t at_ms;  // manual clock
  uint8_t opcode;
  uint32_t lifetime;
  std::vector<uint8_t> bytes;
  uint32_t state = 0;  // the item's state when it sent the request
};

// What the harness knows about one item; kept after the item ended.
struct Track {
  int id = 0;
  pcpitem *item = nullptr;        // none once deleted_callback ran
  const void *address = nullptr;  // where the record was
  int status_calls = 0;
  int changed_calls = 0;
  int deleted_calls = 0;
  int deleted_result = -1;
  // Run from inside the callbacks, after they were recorded.
  std::function<void(pcpitem *, pcpresult)> on_status;
  std::function<void(pcpitem *)> on_changed;
  std::function<void(pcpitem *, pcpresult)> on_deleted;
};

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  static Harness *current() { return current_; }

  // A socket context of the family (2 or 10) whose send records requests.
  pcpc_ctx *make_ctx(int family = 2, uint32_t max_lifetime = 600);
  // The context's own address (IPv4 10.0.0.1 or IPv6 2001:db8::1).
  static inaddr own_address(int family);

  // A MAP item of ctx with an internal address other than the context's.
  pcpitem *map(pcpc_ctx *ctx, uint8_t protocol, uint16_t iport, uint32_t lifetime, uint32_t flags = 0,
               bool own_address = false, bool with_changed = true);
  pcpitem *peer(pcpc_ctx *ctx, uint8_t protocol, uint16_t iport, uint16_t rport, uint32_t lifetime);

  // The track of the item last allocated at that address; never reads the
  // record, so it may be asked after the item ended.
  Track &track(const pcpitem *item);
  Track &track_id(int id) { return *tracks_[static_cast<size_t>(id)]; }
  size_t track_count() const { return tracks_.size(); }

  // Events since the last take ("pub active", "puberr", "cb 4", "chg",
  // "del 0", "send 600"), of one item or of all (id -1, then "#id " first).
  std::vector<std::string> take_events(int id);
  std::vector<std::string> take_all_events();
  void clear_events();

  // Clock: whole seconds of the manual clock (aligned at start).
  uint32_t now() const;
  void advance_ms(uint64_t ms);
  void advance_s(uint32_t s) { advance_ms(uint64_t{s} * 1000); }
  void next_turn() { advance_ms(0); }  // fires zero-second timers

  // Requests captured so far; send_result is what the fake send returns.
  std::vector<Request> requests;
  int send_result = 0;
  std::vector<Request> requests_of(const pcpitem *item) const;

  // Ends every item still alive (lifetime-0 answers, disposals, pending
  // deferred deletions) and checks that each one ended exactly once.
  void end_everything();
  // Checks that every tracked item ended exactly once.
  void expect_all_ended_once() const;

  zvtest::LogCapture log;
  // deleted_callback checks that the item left its list.
  bool check_unlinked = true;
  // Runs for every status publication, before it is recorded.
  std::function<void(const pcpitem *)> on_publish;

  // Recording entry points (used by the callbacks and the wrapper).
  void record(const pcpitem *item, const std::string &text);
  void on_send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len);

  struct Ctx;

 private:
  static Harness *current_;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::vector<std::pair<int, std::string>> events_;
  std::vector<std::unique_ptr<Ctx>> ctxs_;
  long live_at_start_ = 0;
  uint16_t next_host_ = 2;
};

// The item's state name ("active", ...).
std::string state_of(const pcpitem *item);

}  // namespace lifetest
