// Fuzz target of the server list reader: the input is the content of
// /var/tmp/pcpserver, taken by the real load of a thread that has called
// libpcp_init, from a list of an IPv4 and an IPv6 socket server, and put
// back to that list after every input that changed a context slot (so
// every input replays alone). The load parses the lines and creates,
// re-points, replaces or ends contexts.
//
// The target runs in a mount namespace of its own with a private tmpfs on
// /var/tmp and in a network namespace of its own (only loopback, up), so it
// touches neither the machine's /var/tmp nor its network (nor its log).
//
// Checks beyond "no crash": the load's result is 0, 1 or -1; 0 with at
// least one context and 1 with none; each context is of its own family.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/library.h"
#include "serverlist/serverlist.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "serverlist_fuzz: %s\n", what);
  std::abort();
}

void write_text(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write a file");
  if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("short write");
  close(fd);
}

void enter_namespaces() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) fail("no namespaces of our own: not run");
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("zvfuzz", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=1777") != 0)
    fail("no private /var/tmp: not run");
  // Log lines (one or two per input) stay out of the machine's log: an
  // empty file over /dev/log makes syslog drop them.
  write_text("/var/tmp/no-log", "");
  if (access("/dev/log", F_OK) == 0) mount("/var/tmp/no-log", "/dev/log", nullptr, MS_BIND, nullptr);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  if (s >= 0) close(s);
}

// The list as a writer puts it in place: a new file renamed over the old.
void put_list(const uint8_t *data, size_t size) {
  write_text("/var/tmp/pcpserver.fuzz", std::string(reinterpret_cast<const char *>(data), size));
  if (rename("/var/tmp/pcpserver.fuzz", "/var/tmp/pcpserver") != 0) fail("rename failed");
}

int load(const uint8_t *data, size_t size) {
  put_list(data, size);
  libpcp_state *st = libpcp_get_state();
  filestrlist_reset(&st->serverlist);
  return libpcp_load_serverlist();
}

const char kBase[] = "127.0.0.1\n::1\n";

libpcp_state *setup() {
  enter_namespaces();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/var/tmp/no-such-bus", 1);
  setenv("ZVRT_CMD_DIR", "/var/tmp/cmd", 1);
  zvrt_clock_set_manual(1);
  put_list(reinterpret_cast<const uint8_t *>(kBase), sizeof kBase - 1);
  libpcp_init(600);
  return libpcp_get_state();
}

// What a context slot holds: the context, its transport kind and server.
struct Slot {
  const pcpc_ctx *ctx = nullptr;
  int32_t kind = -1;
  csock_sockaddr server{};
  explicit Slot(const pcpc_ctx *c) : ctx(c) {
    if (c != nullptr && c->transport != nullptr) {
      kind = c->transport->ops != nullptr ? c->transport->ops->kind : -1;
      server = c->transport->server_sa;
    }
  }
  bool operator==(const Slot &o) const {
    return ctx == o.ctx && kind == o.kind && std::memcmp(&server, &o.server, sizeof server) == 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static libpcp_state *st = setup();
  static Slot base4(nullptr), base6(nullptr);
  static bool based = false;
  if (!based) {
    load(reinterpret_cast<const uint8_t *>(kBase), sizeof kBase - 1);
    base4 = Slot(st->ctx_v4);
    base6 = Slot(st->ctx_v6);
    based = true;
  }
  int r = load(data, size);
  if (r != 0 && r != 1 && r != -1) fail("a result other than 0, 1 and -1");
  if (r == 0 && st->ctx_v4 == nullptr && st->ctx_v6 == nullptr) fail("0 without a context");
  if (r == 1 && (st->ctx_v4 != nullptr || st->ctx_v6 != nullptr)) fail("1 with a context");
  if (st->ctx_v4 != nullptr && st->ctx_v4->family != AF_INET) fail("an IPv6 context in the IPv4 slot");
  if (st->ctx_v6 != nullptr && st->ctx_v6->family != AF_INET6) fail("an IPv4 context in the IPv6 slot");
  // The loop gives back the handles of the sockets of ended contexts.
  zvrt_loop_run_once();
  // Back to the base list when the input changed a slot (most inputs
  // leave both as they were: making contexts is most of the time of a run).
  if (!(Slot(st->ctx_v4) == base4) || !(Slot(st->ctx_v6) == base6)) {
    load(reinterpret_cast<const uint8_t *>(kBase), sizeof kBase - 1);
    base4 = Slot(st->ctx_v4);
    base6 = Slot(st->ctx_v6);
  }
  return 0;
}
