// Helpers of the item, frame and context tests: addresses, recording
// callbacks and a fixture with a socket context per family towards a
// loopback address of its own.
#pragma once

#include <gtest/gtest.h>
#include <zvrt/zvrt.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/records.h"
#include "items/item.h"
#include "library/library.h"
#include "zorivazed/pcp.h"

namespace zvitems {

inline inaddr addr(const char *text) {
  inaddr a{};
  EXPECT_EQ(csock_str2inaddr(text, &a), 0) << text;
  return a;
}

inline pcpaddr paddr(const char *text) {
  inaddr a = addr(text);
  pcpaddr p{};
  inaddr2pcpaddr(a.family, &a, &p);
  return p;
}

inline std::string text(const pcpaddr &p) {
  return pcpaddr2str(&p);
}

// A loopback address of the running test ("127.x.y.1"), so that tests
// running in parallel never share a server address.
inline std::string test_loopback() {
  const auto *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return "127." + std::to_string(1 + h % 250) + "." + std::to_string(1 + (h / 250) % 250) + ".1";
}

// Every callback call, in order.
struct callback_log {
  struct call {
    const char *what;  // "status", "changed" or "deleted"
    pcpitem *item;
    pcpresult result;
  };
  std::vector<call> calls;
  // Runs inside deleted_callback, when set.
  std::function<void(pcpitem *)> on_deleted;

  static callback_log &get() {
    static callback_log log;
    return log;
  }
  int count(const char *what, pcpitem *item = nullptr) const {
    int n = 0;
    for (const auto &c : calls)
      if (std::string(c.what) == what && (item == nullptr || c.item == item)) ++n;
    return n;
  }
};

inline void status_cb(pcpitem *item, pcpresult r) {
  callback_log::get().calls.push_back({"status", item, r});
}
inline void changed_cb(pcpitem *item) {
  callback_log::get().calls.push_back({"changed", item, PCPRESULT_OK});
}
inline void deleted_cb(pcpitem *item, pcpresult r) {
  callback_log::get().calls.push_back({"deleted", item, r});
  if (callback_log::get().on_deleted) callback_log::get().on_deleted(item);
}

// A thread library state with a socket context per family: IPv4 towards
// test_loopback(), IPv6 towards ::1. The manual clock runs.
class ContextTest : public testing::Test {
 protected:
  void SetUp() override {
    zvrt_clock_set_manual(1);
    callback_log::get() = {};
    server4 = addr(test_loopback().c_str());
    server6 = addr("::1");
    st = libpcp_get_state();
    ASSERT_NE(st, nullptr);
    st->ctx_v4 = v4 = pcpc_create_sk(&server4, 0);
    ASSERT_NE(v4, nullptr);
    st->ctx_v6 = v6 = pcpc_create_sk(&server6, 0);
    ASSERT_NE(v6, nullptr);
  }

  void TearDown() override {
    // Let pending deferred deletions end first.
    zvrt_clock_advance(0);
    for (pcpc_ctx **slot : {&st->ctx_v4, &st->ctx_v6}) {
      pcpc_ctx *ctx = *slot;
      *slot = nullptr;
      if (ctx != nullptr) pcpc_destroy(ctx);
    }
    libpcp_free_groups(st);
    zvrt_clock_advance(0);
    callback_log::get().on_deleted = nullptr;
  }

  pcpitem *map(const char *internal, uint16_t iport, uint8_t protocol = 17, pcpc_ctx *ctx = nullptr) {
    inaddr in = addr(internal);
    return pcpc_map_alloc(ctx, protocol, &in, iport, nullptr, 0, 3600, 0, status_cb, changed_cb, deleted_cb);
  }

  pcpitem *peer(const char *internal, uint16_t iport, const char *remote, uint16_t rport, uint8_t protocol = 6) {
    inaddr in = addr(internal);
    inaddr re = addr(remote);
    return pcpc_peer_alloc(nullptr, protocol, &in, iport, nullptr, 0, &re, rport, 3600, 0, status_cb, changed_cb,
                           deleted_cb);
  }

  // The items of the transport's list, in order.
  static std::vector<pcpitem *> list_of(pcpc_ctx *ctx) {
    std::vector<pcpitem *> out;
    for (pcpitem *p = ctx->transport->items; p != nullptr; p = p->next) out.push_back(p);
    return out;
  }

  libpcp_state *st = nullptr;
  inaddr server4{};
  inaddr server6{};
  pcpc_ctx *v4 = nullptr;
  pcpc_ctx *v6 = nullptr;
};

}  // namespace zvitems
