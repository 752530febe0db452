// Fuzz target of the command registry's line protocol, in process: the
// bytes a client sends go straight to the session's reader in chunks, on a
// connection over a socket pair whose other end collects the reply; no
// listening socket, no loop round trip. The registry's sources are
// compiled into the target (they are internal to the runtime).
//
// Input: one byte that sets the chunk size (1 + byte % 64), then the bytes
// of the client.
// Checks beyond "no crash": a reply begins with a status line
// "<3 digits> <text>\n" and ends with its one NUL byte; nothing follows it;
// the session and its timer are given back (live allocations and sockets
// back to where they were).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aicmd/registry.h"
#include "csock/sock.h"
#include "zvrt/zvrt.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "aicmd_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

int g_token;

int show_thing(void *arg, csock *conn) {
  aicmd_reply(conn, 225, arg == &g_token ? "thing follows." : "thing without token");
  csock_printf(conn, "a line\n");
  return 0;
}
int twice(void *, csock *conn) {
  aicmd_reply(conn, 225, "first");
  aicmd_reply(conn, 226, "second");  // refused: one status line
  return 0;
}
int silent_ok(void *, csock *) {
  return 0;
}
int silent_fail(void *, csock *) {
  return -1;
}
int closes(void *, csock *conn) {
  csock_close(conn, CSOCK_REASON_CLOSED);
  return 0;
}
int open_hook(void **slot) {
  *slot = &g_token;
  return 0;
}
void close_hook(void **slot) {
  *slot = nullptr;
}
int refusing_hook(void **) {
  return -1;
}

const aicmd_command kShow[] = {
    {"thing", show_thing, "show thing", -1, {}}, {"twice", twice, "show twice", -1, {}},
    {"quiet", silent_ok, "show quiet", -1, {}},  {"broken", silent_fail, "show broken", -1, {}},
    {"closes", closes, "show closes", -1, {}},
};
const aicmd_command kLocked[] = {{"door", show_thing, "locked door", -1, {}}};
const aicmd_group kGroups[] = {
    {"show", kShow, 5, open_hook, close_hook, {}},
    {"locked", kLocked, 1, refusing_hook, nullptr, {}},
};
const aicmd_library kTable = {"zvfuzz", {}, kGroups, 2};

char g_dir[64];

void cleanup() {
  aicmd_unregister_library(&kTable);
  rmdir(g_dir);
}

bool setup() {
  std::snprintf(g_dir, sizeof g_dir, "/tmp/zv-aicmd-fuzz-%ld", static_cast<long>(getpid()));
  setenv("ZVRT_CMD_DIR", g_dir, 1);
  zvrt_log_set_hook([](int, const char *, void *) {}, nullptr);
  if (aicmd_register_library(&kTable) != 0) fail("cannot register", g_dir);
  std::atexit(cleanup);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  data++;
  size--;
  long live_before = zvrt_alloc_live();
  unsigned long sockets_before = zvrt_csock_count();

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair", "");
  csock *conn = zvrt::sock_create(zvrt::sock_kind::stream_conn, sv[0], AF_UNIX, 4096, true);
  if (conn == nullptr) fail("no connection", "");
  zvrt::aicmd::thread_side *side = zvrt::aicmd::side();
  zvrt::aicmd::on_accept(side->listener, side, conn);
  bool closed = false;
  for (size_t at = 0; at < size && !closed; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    zvrt::sock_enter(conn);
    if (conn->reader != nullptr) conn->reader(conn, conn->reader_arg, data + at, n);
    closed = conn->closed;
    zvrt::sock_leave(conn);
  }
  if (!closed) csock_close(conn, CSOCK_REASON_CLOSED);  // flushes what is queued
  zvrt_loop_run_once();                                 // the loop gives the closed connection's handle back

  std::string reply;
  char buf[4096];
  for (ssize_t r; (r = read(sv[1], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(r));
  close(sv[1]);

  if (!reply.empty()) {
    size_t eol = reply.find('\n');
    bool status = reply.size() >= 5 && eol != std::string::npos && reply[3] == ' ';
    for (int i = 0; status && i < 3; i++) status = reply[i] >= '0' && reply[i] <= '9';
    if (!status) fail("reply without a status line", reply);
    size_t nul = reply.find('\0');
    if (nul != std::string::npos && nul + 1 != reply.size()) fail("bytes after the end of the reply", reply);
  }
  if (zvrt_alloc_live() != live_before) fail("the session was not given back", std::to_string(zvrt_alloc_live()));
  if (zvrt_csock_count() != sockets_before) fail("a socket was left open", "");
  return 0;
}
