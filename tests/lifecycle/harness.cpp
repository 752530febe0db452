#include "harness.h"
#include "udp/udp.h"

#include <arpa/inet.h>

#include <cstring>

#include "items/item.h"
#include "library/library.h"
#include "lifecycle/lifecycle.h"

// Every status publication of the library passes through here (the test
// executables link with --wrap of pcpc_item_publish_status).
extern "C" void __real__Z24pcpc_item_publish_statusP7pcpitemi(pcpitem *item, int as_error);
extern "C" void __wrap__Z24pcpc_item_publish_statusP7pcpitemi(pcpitem *item, int as_error) {
  if (lifetest::Harness *h = lifetest::Harness::current()) {
    if (h->on_publish) h->on_publish(item);
    h->record(item, as_error ? "puberr" : "pub " + lifetest::state_of(item));
  }
  __real__Z24pcpc_item_publish_statusP7pcpitemi(item, as_error);
}

namespace lifetest {

Harness *Harness::current_ = nullptr;

struct Harness::Ctx {
  pcpc_ctx ctx{};
  pcpc_transport transport{};
};

namespace {

int fake_send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len) {
  Harness *h = Harness::current();
  h->on_send(ctx, bytes, len);
  return h->send_result;
}

Track &track_of(const pcpitem *item) {
  return *static_cast<Track *>(item->userdata);
}

void status_cb(pcpitem *item, pcpresult result) {
  Track &t = track_of(item);
  ++t.status_calls;
  Harness::current()->record(item, "cb " + std::to_string(result));
  if (t.on_status) t.on_status(item, result);
}

void changed_cb(pcpitem *item) {
  Track &t = track_of(item);
  ++t.changed_calls;
  Harness::current()->record(item, "chg");
  if (t.on_changed) t.on_changed(item);
}

void deleted_cb(pcpitem *item, pcpresult result) {
  Track &t = track_of(item);
  ++t.deleted_calls;
  t.deleted_result = result;
  Harness::current()->record(item, "del " + std::to_string(result));
  EXPECT_EQ(item->state, PCPC_STATE_DELETING) << "deleted_callback outside state deleting";
  if (Harness::current()->check_unlinked) {
    EXPECT_EQ(item->ctx, nullptr) << "deleted_callback of an item still in its list";
  }
  if (t.on_deleted) t.on_deleted(item, result);
  t.item = nullptr;
}

uint32_t be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::string state_of(const pcpitem *item) {
  return pcpc_state_name(item->state);
}

Harness::Harness() {
  current_ = this;
  zvrt_clock_set_manual(1);
  // The manual clock starts at the machine's uptime. Tests put times such
  // as "a granted lifetime ago" before now, which wraps below zero on a
  // machine that booted minutes ago: start no earlier than a day after
  // boot. Whole seconds make the elapsed-seconds clock exact.
  constexpr uint64_t kEarliestMs = 86400000;
  uint64_t ms = zvrt_clock_now_ms();
  if (ms < kEarliestMs)
    zvrt_clock_advance(kEarliestMs - ms);
  else if (ms % 1000 != 0)
    zvrt_clock_advance(1000 - ms % 1000);
  // The thread's library state lives as long as the thread.
  libpcp_get_state();
  live_at_start_ = zvrt_alloc_live();
}

Harness::~Harness() {
  for (auto &c : ctxs_) {
    ctimer_free_internal(&c->ctx.epoch_timer, 2);
    ctransmit_runtime_free(&c->transport.reopen_rt);
  }
  zvrt_clock_set_manual(0);
  current_ = nullptr;
}

inaddr Harness::own_address(int family) {
  inaddr a{};
  a.family = family;
  if (family == 2) {
    a.a.ip4 = 0x0a000001;  // 10.0.0.1
  } else {
    inet_pton(AF_INET6, "2001:db8::1", a.a.ip6);
  }
  return a;
}

pcpc_ctx *Harness::make_ctx(int family, uint32_t max_lifetime) {
  auto c = std::make_unique<Ctx>();
  c->transport.ops = &pcpc_udp_ops;
  c->ctx.family = family;
  c->ctx.max_lifetime = max_lifetime;
  inaddr own = own_address(family);
  inaddr2pcpaddr(family, &own, &c->ctx.local_addr);
  c->ctx.transport = &c->transport;
  c->ctx.send = fake_send;
  pcpc_ctx *ctx = &c->ctx;
  ctxs_.push_back(std::move(c));
  return ctx;
}

pcpitem *Harness::map(pcpc_ctx *ctx, uint8_t protocol, uint16_t iport, uint32_t lifetime, uint32_t flags,
                      bool own_address, bool with_changed) {
  inaddr internal{};
  internal.family = ctx->family;
  if (ctx->family == 2) {
    internal.a.ip4 = 0x0a000000u | next_host_++;
  } else {
    inet_pton(AF_INET6, "2001:db8::100", internal.a.ip6);
    internal.a.ip6[14] = static_cast<uint8_t>(next_host_ >> 8);
    internal.a.ip6[15] = static_cast<uint8_t>(next_host_++);
  }
  pcpitem *item = pcpc_map_alloc(ctx, protocol, own_address ? nullptr : &internal, iport, nullptr, 0, lifetime, flags,
                                 status_cb, with_changed ? changed_cb : nullptr, deleted_cb);
  if (!item) return nullptr;
  auto t = std::make_unique<Track>();
  t->id = static_cast<int>(tracks_.size());
  t->item = item;
  t->address = item;
  item->userdata = t.get();
  tracks_.push_back(std::move(t));
  return item;
}

pcpitem *Harness::peer(pcpc_ctx *ctx, uint8_t protocol, uint16_t iport, uint16_t rport, uint32_t lifetime) {
  inaddr internal{};
  internal.family = 2;
  internal.a.ip4 = 0x0a000000u | next_host_++;
  inaddr remote{};
  remote.family = 2;
  remote.a.ip4 = 0xc6336401;  // 198.51.100.1
  pcpitem *item = pcpc_peer_alloc(ctx, protocol, &internal, iport, nullptr, 0, &remote, rport, lifetime, 0, status_cb,
                                  changed_cb, deleted_cb);
  if (!item) return nullptr;
  auto t = std::make_unique<Track>();
  t->id = static_cast<int>(tracks_.size());
  t->item = item;
  t->address = item;
  item->userdata = t.get();
  tracks_.push_back(std::move(t));
  return item;
}

Track &Harness::track(const pcpitem *item) {
  for (auto it = tracks_.rbegin(); it != tracks_.rend(); ++it)
    if ((*it)->address == item) return **it;
  ADD_FAILURE() << "untracked item";
  return *tracks_.front();
}

void Harness::record(const pcpitem *item, const std::string &text) {
  int id = item->userdata ? track_of(item).id : -1;
  events_.emplace_back(id, text);
}

void Harness::on_send(pcpc_ctx *ctx, const uint8_t *bytes, size_t len) {
  Request r;
  r.ctx = ctx;
  r.at_ms = zvrt_clock_now_ms();
  r.opcode = len >= 2 ? bytes[1] & 0x7f : 0;
  r.lifetime = len >= 8 ? be32(bytes + 4) : 0;
  r.bytes.assign(bytes, bytes + len);
  // The item is found by its nonce (bytes 24 to 35).
  int id = -1;
  if (len >= 36) {
    for (auto &t : tracks_)
      if (t->item && std::memcmp(t->item->nonce, bytes + 24, 12) == 0) {
        id = t->id;
        r.state = t->item->state;
      }
  }
  events_.emplace_back(id, "send " + std::to_string(r.lifetime));
  requests.push_back(std::move(r));
}

std::vector<Request> Harness::requests_of(const pcpitem *item) const {
  std::vector<Request> out;
  for (const Request &r : requests)
    if (r.bytes.size() >= 36 && std::memcmp(item->nonce, r.bytes.data() + 24, 12) == 0) out.push_back(r);
  return out;
}

std::vector<std::string> Harness::take_events(int id) {
  std::vector<std::string> out;
  std::vector<std::pair<int, std::string>> rest;
  for (auto &e : events_) {
    if (e.first == id)
      out.push_back(e.second);
    else
      rest.push_back(e);
  }
  events_ = std::move(rest);
  return out;
}

std::vector<std::string> Harness::take_all_events() {
  std::vector<std::string> out;
  for (auto &e : events_) out.push_back("#" + std::to_string(e.first) + " " + e.second);
  events_.clear();
  return out;
}

void Harness::clear_events() {
  events_.clear();
}

uint32_t Harness::now() const {
  return static_cast<uint32_t>(ctimer_elapsedsecs());
}

void Harness::advance_ms(uint64_t ms) {
  zvrt_clock_advance(ms);
}

void Harness::end_everything() {
  // Deferred deletions first, then whatever is still alive.
  next_turn();
  for (auto &t : tracks_) {
    if (!t->item) continue;
    if (t->item->state == PCPC_STATE_DELETING) continue;
    pcpc_item_dispose(t->item, PCPRESULT_SHUTDOWN);
  }
  next_turn();
  expect_all_ended_once();
  for (auto &c : ctxs_) {
    ctimer_free_internal(&c->ctx.epoch_timer, 2);
    ctransmit_runtime_free(&c->transport.reopen_rt);
    EXPECT_EQ(c->transport.items, nullptr) << "items left in a transport's list";
  }
  EXPECT_EQ(zvrt_alloc_live(), live_at_start_) << "allocations not given back";
  if (zvrt_alloc_live() != live_at_start_) {
    zvtest::LogCapture report;
    zvrt_alloc_report();
    for (const std::string &line : report.lines()) ADD_FAILURE() << "live: " << line;
  }
}

void Harness::expect_all_ended_once() const {
  for (auto &t : tracks_) EXPECT_EQ(t->deleted_calls, 1) << "item #" << t->id << " deleted_callback count";
}

}  // namespace lifetest
