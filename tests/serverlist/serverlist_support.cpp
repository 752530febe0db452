#include "serverlist/serverlist_support.h"

#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "netlink/nl.h"
#include "serverlist/serverlist.h"
#include "udp/udp.h"

// Every call of the load to pcpcsock_update goes to the journal first.
extern "C" void __real__Z15pcpcsock_updatev();
extern "C" void __wrap__Z15pcpcsock_updatev() {
  zvsl::Journal::get().add("pcpcsock_update");
  __real__Z15pcpcsock_updatev();
}

namespace zvsl {

// ---- the journal ----

Journal &Journal::get() {
  static Journal journal;
  return journal;
}

std::vector<std::string> Journal::take() {
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

int Journal::id_of(const pcpitem *item) const {
  for (const auto &[p, id] : ids_)
    if (p == item) return id;
  return 0;
}

void Journal::name(const pcpitem *item, int id) {
  forget(item);
  ids_.emplace_back(item, id);
}

void Journal::forget(const pcpitem *item) {
  ids_.erase(std::remove_if(ids_.begin(), ids_.end(), [&](const auto &e) { return e.first == item; }), ids_.end());
}

void Journal::clear() {
  lines_.clear();
  ids_.clear();
}

void notify_cb(int family, int lost) {
  Journal::get().add("notify " + std::to_string(family) + " " + std::to_string(lost));
}

void pcpserver_changed_cb() {
  Journal::get().add("pcpserver_changed");
}

void item_status_cb(pcpitem *item, pcpresult result) {
  Journal &j = Journal::get();
  j.add("status #" + std::to_string(j.id_of(item)) + " " + std::to_string(static_cast<int>(result)));
}

void item_deleted_cb(pcpitem *item, pcpresult result) {
  Journal &j = Journal::get();
  j.add("deleted #" + std::to_string(j.id_of(item)) + " " + std::to_string(static_cast<int>(result)));
  j.forget(item);
}

// ---- addresses and files ----

inaddr addr(const std::string &text) {
  inaddr a{};
  EXPECT_EQ(csock_str2inaddr(text.c_str(), &a), 0) << text;
  return a;
}

std::string text_of(const pcpaddr &p) {
  inaddr a{};
  pcpaddr2inaddr(&p, &a);
  return csock_inaddr2str(&a, 0);
}

std::string describe(const pcpc_ctx *ctx) {
  if (ctx == nullptr) return "none";
  if (ctx->transport != nullptr && ctx->transport->ops->kind == PCPC_TRANSPORT_NETLINK)
    return "netlink " + text_of(ctx->local_addr);
  inaddr a{};
  uint16_t port = 0;
  csock_sockaddr_get(&ctx->transport->server_sa, &a, &port);
  return csock_inaddr2str(&a, 0);
}

void write_serverlist(const std::string &text) {
  // Written beside and renamed, as the writer does: a reader never sees
  // half a file, and the change is a new file.
  {
    std::ofstream f("/var/tmp/pcpserver.test", std::ios::trunc);
    f << text;
  }
  std::rename("/var/tmp/pcpserver.test", "/var/tmp/pcpserver");
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
  struct stat s;
  return lstat(path.c_str(), &s) == 0;
}

// ---- the fixture ----

FreshVarTmp::FreshVarTmp() {
  ok_ =
      zvtest::private_var_tmp() && mount("zvsl", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=1777") == 0;
}

FreshVarTmp::~FreshVarTmp() {
  if (ok_) umount2("/var/tmp", MNT_DETACH);
}

void ListTest::SetUp() {
  var_tmp = std::make_unique<FreshVarTmp>();
  ASSERT_TRUE(var_tmp->ok());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/var/tmp/no-such-bus", 1);
  setenv("ZVRT_CMD_DIR", "/var/tmp/cmd", 1);
  zvrt_clock_set_manual(1);
  Journal::get().clear();
  st = libpcp_get_state();
  ASSERT_NE(st, nullptr);
  // What an earlier test of the same process left in the record.
  st->proxy_mode = 0;
  st->exit_started = 0;
  st->got_announce_cb = st->epoch_changed_cb = nullptr;
  filestrlist_reset(&st->serverlist);
  ASSERT_EQ(libpcp_register_ctx_notifycb(notify_cb), 0);
  libpcp_set_pcpserver_changed_cb(pcpserver_changed_cb);
}

void ListTest::TearDown() {
  zvrt_clock_advance(0);
  if (libpcp_init_called()) {
    libpcp_exit();
  } else {
    for (pcpc_ctx **slot : {&st->ctx_v4, &st->ctx_v6}) {
      pcpc_ctx *ctx = *slot;
      *slot = nullptr;
      if (ctx != nullptr) pcpc_destroy(ctx);
    }
    while (libpcp_unregister_ctx_notifycb(notify_cb) == 0) {
    }
    libpcp_exit_zelipc();
  }
  zvrt_clock_advance(0);
  libpcp_set_pcpserver_changed_cb(nullptr);
  filestrlist_reset(&st->serverlist);
  var_tmp.reset();
  // The thread's netlink transport and its registration would outlive the
  // test; the next one starts without them.
  if (st->ctx_v4 == nullptr && st->ctx_v6 == nullptr) {
    pcpc_nl_thread_free(pcpc_nl_get_thread());
    zvrt_genetlink_close();
  }
  Journal::get().clear();
}

int ListTest::init(const std::string &file) {
  write_serverlist(file);
  int r = libpcp_init(0);
  Journal::get().take();
  return r;
}

void ListTest::change(const std::string &file) {
  write_serverlist(file);
  libpcp_reload_serverlist();
}

pcpitem *ListTest::map_item(int id, pcpc_ctx *ctx, const char *internal, uint16_t iport, uint8_t protocol) {
  inaddr in{};
  if (internal != nullptr) in = addr(internal);
  pcpitem *item = pcpc_map_alloc(ctx, protocol, internal != nullptr ? &in : nullptr, iport, nullptr, 0, 3600, 0,
                                 item_status_cb, nullptr, item_deleted_cb);
  if (item != nullptr) Journal::get().name(item, id);
  return item;
}

void pump() {
  // A loop that never goes idle (something answering itself) is a fault of
  // its own: it fails here rather than hanging the test.
  constexpr int kBusyLimit = 100000;
  int busy = 0;
  for (int idle = 0; idle < 3 && busy < kBusyLimit;) {
    if (zvrt_loop_wait(2) > 0) {
      idle = 0;
      ++busy;
    } else {
      ++idle;
    }
  }
  if (busy >= kBusyLimit) ADD_FAILURE() << "the loop never went idle";
}

// ---- netlink ----

std::vector<NlMap> netlink_maps(zvtest::NlStandin &kernel, int quiet_ms) {
  std::vector<NlMap> out;
  zvtest::NlStandin::request req;
  const size_t attrs_at = NLMSG_HDRLEN + GENL_HDRLEN + kernel.family().hdrsize;
  while (kernel.wait_request(&req, quiet_ms)) {
    const auto &b = req.bytes;
    if (b.size() < attrs_at || b[NLMSG_HDRLEN] != 2) continue;
    NlMap m;
    size_t end = std::min<size_t>(b.size(), req.header()->nlmsg_len);
    for (size_t p = attrs_at; p + 4 <= end;) {
      uint16_t len, type;
      std::memcpy(&len, &b[p], 2);
      std::memcpy(&type, &b[p + 2], 2);
      if (len < 4 || p + len > end) break;
      if (type == 7 && len == 6) {
        uint16_t port;
        std::memcpy(&port, &b[p + 4], 2);
        m.iport = ntohs(port);
      } else if (type == 2 && len == 20) {
        pcpaddr a;
        std::memcpy(a.b, &b[p + 4], 16);
        m.address = text_of(a);
      }
      p += (len + 3u) & ~3u;
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace zvsl
