#include "own_reports.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>
#include <zvrt/zvrt.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace pcpc {
namespace {

OwnCtxGetter g_own = nullptr;
bool g_registered = false;
int g_inotify = -1;
uv_poll_t g_poll;
std::string g_dump_name;    // "<program>-<tid>.libpcp.txt"
unsigned g_own_closes = 0;  // our own appends still to be seen

std::string vformat(const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

int conn_out(void *arg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int conn_out(void *arg, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  return csock_printf(static_cast<csock *>(arg), "%s", text.c_str());
}

int file_out(void *arg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int file_out(void *arg, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(static_cast<FILE *>(arg), fmt, ap);
  va_end(ap);
  return n;
}

// The library's report (pcpc makes no item groups, so there is no group
// list) with the own context after the server list's.
int show_pcpinfo(void *, csock *conn) {
  aicmd_reply(conn, 225, "pcpinfo follows.");
  for (int family : {2, 10})
    if (pcpc_ctx *ctx = libpcp_get_ctx_for_family(family)) pcpc_dump(ctx, conn_out, conn);
  if (pcpc_ctx *own = g_own ? g_own() : nullptr) pcpc_dump(own, conn_out, conn);
  return 0;
}

const aicmd_command kCommands[] = {
    {"pcpinfo", show_pcpinfo, "show pcpinfo", -1, {nullptr, nullptr, nullptr}},
};
const aicmd_group kGroups[] = {
    {"show", kCommands, 1, nullptr, nullptr, {nullptr, nullptr, nullptr}},
};
const aicmd_library kTable = {"pcpc", {nullptr, nullptr}, kGroups, 1};

// The library has written the thread's dump file: the own context's report
// goes to its end, into the file only when it is still the regular file of
// this user it wrote (the folder is everyone's).
void append_own(pcpc_ctx *own) {
  std::string path = "/var/tmp/" + g_dump_name;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    return;
  }
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    close(fd);
    return;
  }
  pcpc_dump(own, file_out, f);
  std::fputs("\n", f);
  g_own_closes++;
  std::fclose(f);
}

void on_inotify(uv_poll_t *, int status, int) {
  if (status < 0) return;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = read(g_inotify, buf, sizeof buf)) > 0) {
    for (char *p = buf; p < buf + n;) {
      auto *ev = reinterpret_cast<inotify_event *>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->len == 0 || g_dump_name != ev->name) continue;
      if (g_own_closes > 0) {
        g_own_closes--;
        continue;
      }
      if (pcpc_ctx *own = g_own ? g_own() : nullptr) append_own(own);
    }
  }
}

void watch_dump_file() {
  g_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_inotify < 0) return;
  if (inotify_add_watch(g_inotify, "/var/tmp", IN_CLOSE_WRITE) < 0) {
    close(g_inotify);
    g_inotify = -1;
    return;
  }
  g_dump_name =
      std::string(zelcsock_pgmname()) + "-" + std::to_string(static_cast<unsigned long>(gettid())) + ".libpcp.txt";
  uv_poll_init(static_cast<uv_loop_t *>(zvrt_loop_uv()), &g_poll, g_inotify);
  uv_poll_start(&g_poll, UV_READABLE, on_inotify);
  uv_unref(reinterpret_cast<uv_handle_t *>(&g_poll));
}

}  // namespace

void own_reports_start(OwnCtxGetter own) {
  g_own = own;
  g_registered = aicmd_register_library(&kTable) == 0;
  watch_dump_file();
}

void own_reports_stop() {
  if (g_registered) aicmd_unregister_library(&kTable);
  g_registered = false;
  if (g_inotify >= 0) {
    uv_poll_stop(&g_poll);
    uv_close(reinterpret_cast<uv_handle_t *>(&g_poll), nullptr);
    close(g_inotify);
    g_inotify = -1;
  }
  g_own = nullptr;
}

}  // namespace pcpc
