// Helpers of the netlink transport tests: a thread with netlink contexts
// towards the user-space stand-in of the kernel family "pcp", an
// independent encoder of expected attribute lists, and reply messages.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "items/items_support.h"
#include "netlink/nl.h"
#include "platform_svc/nlstandin.h"
#include "support/zvtest.h"

namespace zvnl {

using bytes = std::vector<uint8_t>;

// An expected attribute: a payload, or members when it is a nest.
struct attr {
  uint16_t type;
  bytes payload;
  std::vector<attr> members;
  bool nest = false;
};

inline attr flag(uint16_t type) {
  return {type, {}, {}, false};
}
inline attr raw(uint16_t type, bytes b) {
  return {type, std::move(b), {}, false};
}
template <typename T>
attr host(uint16_t type, T v) {
  bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return {type, b, {}, false};
}
// A port as it goes on the wire, in network order.
inline attr port(uint16_t type, uint16_t host_port) {
  uint16_t net = htons(host_port);
  return host(type, net);
}
inline attr nest(uint16_t type, std::vector<attr> members) {
  return {type, {}, std::move(members), true};
}

inline bytes of(const pcpaddr &a) {
  return bytes(a.b, a.b + 16);
}
inline bytes of_nonce(const pcpitem *item) {
  const auto *p = reinterpret_cast<const uint8_t *>(item->nonce);
  return bytes(p, p + 12);
}

// Netlink attribute layout written here on its own: length (4 + payload,
// padding not counted; a nest counts its padded members), type, payload,
// zero padding to a multiple of 4.
inline void encode_into(bytes &out, const std::vector<attr> &list) {
  for (const attr &a : list) {
    size_t at = out.size();
    out.resize(at + 4);
    if (a.nest) {
      encode_into(out, a.members);
    } else {
      out.insert(out.end(), a.payload.begin(), a.payload.end());
    }
    uint16_t len = static_cast<uint16_t>(out.size() - at);
    std::memcpy(&out[at], &len, 2);
    std::memcpy(&out[at + 2], &a.type, 2);
    out.resize((out.size() + 3) & ~size_t{3}, 0);
  }
}

// The attributes of a command as sent: everything after the family
// header up to the message length (the last attribute's padding, which is
// not part of the message, added back for comparison).
inline bytes attributes_of(const bytes &msg, size_t hdrsize) {
  size_t start = NLMSG_HDRLEN + GENL_HDRLEN + ((hdrsize + 3) & ~size_t{3});
  if (msg.size() < start) return {};
  bytes out(msg.begin() + static_cast<long>(start), msg.end());
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  return out;
}

inline bytes encode(const std::vector<attr> &list) {
  bytes out;
  encode_into(out, list);
  return out;
}

// The types of the top-level attributes of a command, in order.
inline std::vector<uint16_t> types_of(const bytes &attrs) {
  std::vector<uint16_t> types;
  for (size_t p = 0; p + 4 <= attrs.size();) {
    uint16_t len, type;
    std::memcpy(&len, &attrs[p], 2);
    std::memcpy(&type, &attrs[p + 2], 2);
    if (len < 4) break;
    types.push_back(type);
    p += (len + 3u) & ~3u;
  }
  return types;
}

inline uint32_t msg_len(const bytes &msg) {
  uint32_t len = 0;
  if (msg.size() >= 4) std::memcpy(&len, msg.data(), 4);
  return len;
}

// Counts the epoch checks by their visible effect: the epoch callbacks of
// the contexts.
struct epoch_calls {
  std::vector<pcpc_ctx *> changed;
  std::vector<pcpc_ctx *> announce;
  static epoch_calls &get() {
    static epoch_calls c;
    return c;
  }
};
inline void on_epoch_changed(pcpc_ctx *ctx) {
  epoch_calls::get().changed.push_back(ctx);
}
inline void on_got_announce(pcpc_ctx *ctx) {
  epoch_calls::get().announce.push_back(ctx);
}

// Each scenario runs on a thread of its own with the manual clock: the
// netlink transport and its registration last as long as their thread.
// The thread gets an IPv4 (192.168.1.1) and an IPv6 (2001:db8::1)
// netlink context; their ANNOUNCE commands are taken from the stand-in.
class NlThreadTest : public testing::Test {
 protected:
  void SetUp() override { start(zvtest::NlFamily()); }
  void start(zvtest::NlFamily family) {
    standin = std::make_unique<zvtest::NlStandin>(family);
    ASSERT_TRUE(standin->ok());
    standin->use();
    zvitems::callback_log::get() = {};
    epoch_calls::get() = {};
  }

  void on_thread(const std::function<void()> &body) {
    std::thread([&] {
      zvrt_clock_set_manual(1);
      inaddr l4 = zvitems::addr("192.168.1.1"), l6 = zvitems::addr("2001:db8::1");
      v4 = pcpc_create_nl(&l4, 0);
      v6 = pcpc_create_nl(&l6, 0);
      if (v4 == nullptr || v6 == nullptr) {
        ADD_FAILURE() << "no netlink contexts";
        return;
      }
      for (pcpc_ctx *ctx : {v4, v6}) {
        pcpc_set_epoch_changed_cb(ctx, on_epoch_changed);
        pcpc_set_got_announce_cb(ctx, on_got_announce);
      }
      next_request();  // the two ANNOUNCE commands
      next_request();
      body();
      zvrt_clock_advance(0);
      if (v4 != nullptr) pcpc_destroy(v4);
      if (v6 != nullptr) pcpc_destroy(v6);
      zvrt_clock_advance(0);
    }).join();
  }

  // The next request the stand-in received (empty after timeout).
  bytes next_request(int ms = 2000) {
    zvtest::NlStandin::request req;
    if (!standin->wait_request(&req, ms)) return {};
    return req.bytes;
  }

  // A MAP item of the IPv4 context: UDP, internal address the context's
  // own unless given, internal port `iport`.
  pcpitem *map_item(uint16_t iport, const char *internal = nullptr, uint8_t protocol = 17, uint32_t flags = 0) {
    inaddr in{};
    if (internal != nullptr) in = zvitems::addr(internal);
    return pcpc_map_alloc(v4, protocol, internal != nullptr ? &in : nullptr, iport, nullptr, 0, 3600, flags,
                          zvitems::status_cb, zvitems::changed_cb, zvitems::deleted_cb);
  }
  pcpitem *peer_item(uint16_t iport, const char *remote, uint16_t rport, const char *internal = nullptr,
                     uint32_t flags = 0) {
    inaddr in{}, re = zvitems::addr(remote);
    if (internal != nullptr) in = zvitems::addr(internal);
    return pcpc_peer_alloc(v4, 6, internal != nullptr ? &in : nullptr, iport, nullptr, 0, &re, rport, 3600, flags,
                           zvitems::status_cb, zvitems::changed_cb, zvitems::deleted_cb);
  }

  std::unique_ptr<zvtest::NlStandin> standin;
  pcpc_ctx *v4 = nullptr;
  pcpc_ctx *v6 = nullptr;
};

// Reply messages of the family as the kernel sends them (nests carry the
// nested flag, as nla_nest_start in the kernel sets it).
inline zvtest::NlMessage reply(uint8_t cmd, const zvtest::NlStandin *standin) {
  return zvtest::NlMessage(standin->family().id, cmd, 1, standin->family().hdrsize);
}

// The standard attributes of a reply: lifetime, address, result, epoch.
inline zvtest::NlMessage &standard(zvtest::NlMessage &m, uint32_t lifetime, const pcpaddr &address, uint8_t result,
                                   uint32_t epoch) {
  return m.u32(1, lifetime).put(2, address.b, 16).u8(3, result).u32(4, epoch);
}

// The MAP part of a reply for the item: its nonce, protocol and internal
// port, and the assigned external endpoint.
inline zvtest::NlMessage &map_part(zvtest::NlMessage &m, const pcpitem *item, uint16_t eport_host,
                                   const pcpaddr &eaddr) {
  return m.put(5, item->nonce, 12)
      .u8(6, item->protocol)
      .put(7, &item->iport, 2)
      .u16(8, htons(eport_host))
      .put(9, eaddr.b, 16);
}

// Runs the handler on a copy of exactly the message's bytes, so that a
// read past its length is caught by the sanitizers.
inline int handle(const bytes &msg) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(msg.size(), 4)]());
  std::memcpy(copy.get(), msg.data(), msg.size());
  return libpcp_nl_handle_pcp(reinterpret_cast<const nlmsghdr *>(copy.get()));
}

}  // namespace zvnl
