// Registration of command tables and the choice of the serving thread.
//
// The list of registrations is process-wide (every thread adds its own),
// guarded by one mutex; it is touched only when tables are registered or
// unregistered, when a thread ends and when a command is looked up.
// Everything else of a thread (its socket, its sessions) is touched only
// from its own loop.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "aicmd/registry.h"
#include "zvrt/log.h"
#include "zvrt/loop.h"
#include "zvrt/mem.h"
#include "zvrt/util.h"

namespace zvrt::aicmd {

namespace {

struct registration {
  registration *next;
  const aicmd_library *lib;
  thread_side *thread;
};

std::mutex &mu() {
  static auto *m = new std::mutex;  // lives as long as the process
  return *m;
}
registration *g_regs = nullptr;   // oldest first
thread_side *g_server = nullptr;  // the serving thread, or none

void thread_end(void *block);

cthreadmem_key *key() {
  static cthreadmem_key *k = [] {
    cthreadmem_key *made = nullptr;
    cthreadmem_create_key(&made, sizeof(thread_side), nullptr, thread_end);
    return made;
  }();
  return k;
}

bool has_regs_locked(const thread_side *t) {
  for (registration *r = g_regs; r != nullptr; r = r->next)
    if (r->thread == t) return true;
  return false;
}

// The thread of the oldest registration not of `except`.
thread_side *next_server_locked(const thread_side *except) {
  for (registration *r = g_regs; r != nullptr; r = r->next)
    if (r->thread != except && !r->thread->ended) return r->thread;
  return nullptr;
}

bool ensure_dir(const char *dir) {
  if (mkdir(dir, 0755) == 0) {
    chmod(dir, 0755);  // whatever the umask took away
    return true;
  }
  if (errno == EEXIST) return true;
  syserror("aicmd: mkdir %s failed", dir);
  return false;
}

// The pid of a command socket's name "<program>-<pid>.ctl", or 0.
pid_t socket_pid(const char *name) {
  size_t len = std::strlen(name);
  if (len < 6 || std::strcmp(name + len - 4, ".ctl") != 0) return 0;
  size_t end = len - 4, start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') start--;
  if (start == end || start == 0 || name[start - 1] != '-' || end - start > 9) return 0;
  return static_cast<pid_t>(std::strtol(name + start, nullptr, 10));
}

// Removes the command sockets that processes killed without their exit
// (kill -9) left behind: a socket named for a pid that no process has.
// Names of live processes, and anything that is not a socket, stay.
void remove_stale_sockets(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return;
  int dfd = dirfd(d);
  while (dirent *e = readdir(d)) {
    pid_t pid = socket_pid(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive (or not ours to judge)
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (unlinkat(dfd, e->d_name, 0) == 0) infomsg("aicmd: %s/%s: socket of a gone process removed", dir, e->d_name);
  }
  closedir(d);
}

void on_listener_closed(csock *sk, void *arg) {
  auto *t = static_cast<thread_side *>(arg);
  if (t->listener != sk) return;  // our own close
  t->listener = nullptr;
  errmsg("aicmd: command socket %s closed after an error", t->path);
}

bool serve(thread_side *t) {
  if (t->listener != nullptr) return true;
  const char *dir = aicmd_socket_dir();
  if (!ensure_dir(dir)) return false;
  remove_stale_sockets(dir);
  int n = std::snprintf(t->path, sizeof t->path, "%s/%s-%ld.ctl", dir, zelcsock_pgmname(), static_cast<long>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof t->path) {
    errmsg("aicmd: socket path in %s too long", dir);
    t->path[0] = 0;
    return false;
  }
  t->listener = csock_unixserver(t->path, on_accept, on_listener_closed, t);
  if (t->listener == nullptr) {
    errmsg("aicmd: cannot serve commands on %s", t->path);
    return false;
  }
  csock_describe(t->listener, t->path);
  return true;
}

void stop_serving(thread_side *t) {
  close_sessions(t);
  if (csock *l = t->listener) {
    t->listener = nullptr;
    csock_close(l, CSOCK_REASON_CLOSED);
    unlink(t->path);
  }
}

// The calling thread stops serving; the next oldest registrant is woken to
// take over.
void hand_over(thread_side *t) {
  stop_serving(t);
  std::lock_guard<std::mutex> lock(mu());
  if (g_server != t) return;
  g_server = next_server_locked(t);
  if (g_server != nullptr) uv_async_send(g_server->wake);
}

void on_wake(uv_async_t *a) {
  auto *t = static_cast<thread_side *>(a->data);
  {
    std::lock_guard<std::mutex> lock(mu());
    if (g_server != t || t->listener != nullptr || !has_regs_locked(t)) return;
  }
  if (!serve(t)) hand_over(t);
}

void free_handle(uv_handle_t *h) {
  zv_free(h);
}

void thread_end(void *block) {
  auto *t = static_cast<thread_side *>(block);
  registration *mine = nullptr;
  bool serving;
  {
    std::lock_guard<std::mutex> lock(mu());
    for (registration **p = &g_regs; *p != nullptr;) {
      registration *r = *p;
      if (r->thread == t) {
        *p = r->next;
        r->next = mine;
        mine = r;
      } else {
        p = &r->next;
      }
    }
    t->ended = true;
    serving = g_server == t;
  }
  while (registration *r = mine) {
    mine = r->next;
    zv_free(r);
  }
  if (serving)
    hand_over(t);
  else
    stop_serving(t);
  if (t->wake != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t *>(t->wake), free_handle);
    t->wake = nullptr;
  }
}

bool same(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool match_group(const aicmd_library *lib, const char *group, const char *command, found *out) {
  for (int g = 0; g < lib->ngroups && lib->groups != nullptr; g++) {
    const aicmd_group &grp = lib->groups[g];
    if (!same(grp.name, group)) continue;
    for (int c = 0; c < grp.ncommands && grp.commands != nullptr; c++) {
      if (!same(grp.commands[c].name, command) || grp.commands[c].handler == nullptr) continue;
      out->group = &grp;
      out->command = &grp.commands[c];
      return true;
    }
  }
  return false;
}

}  // namespace

thread_side *side() {
  return static_cast<thread_side *>(cthreadmem_get_specific(key()));
}

bool lookup(const char *const *words, int nwords, found *out) {
  thread_side *t = side();
  std::lock_guard<std::mutex> lock(mu());
  for (registration *r = g_regs; r != nullptr; r = r->next) {
    if (r->thread != t) continue;
    if (nwords >= 2 && match_group(r->lib, words[0], words[1], out)) return true;
    if (nwords >= 3 && same(r->lib->name, words[0]) && match_group(r->lib, words[1], words[2], out)) return true;
  }
  return false;
}

void list_usage(csock *conn) {
  thread_side *t = side();
  std::lock_guard<std::mutex> lock(mu());
  for (registration *r = g_regs; r != nullptr; r = r->next) {
    if (r->thread != t) continue;
    for (int g = 0; g < r->lib->ngroups && r->lib->groups != nullptr; g++) {
      const aicmd_group &grp = r->lib->groups[g];
      for (int c = 0; c < grp.ncommands && grp.commands != nullptr; c++) {
        const aicmd_command &cmd = grp.commands[c];
        csock_printf(conn, "%s: %s\n", r->lib->name != nullptr ? r->lib->name : "?",
                     cmd.usage != nullptr ? cmd.usage : cmd.name);
      }
    }
  }
}

}  // namespace zvrt::aicmd

using namespace zvrt::aicmd;

extern "C" {

ZVRT_API const char *aicmd_socket_dir(void) {
  const char *dir = std::getenv("ZVRT_CMD_DIR");
  return dir != nullptr && dir[0] != 0 ? dir : "/run/zorivazed";
}

ZVRT_API int aicmd_register_library(const aicmd_library *lib) {
  if (lib == nullptr || lib->name == nullptr) {
    bugmsg("aicmd_register_library: no table");
    return -1;
  }
  thread_side *t = side();
  if (t->wake == nullptr) {
    auto *wake = static_cast<uv_async_t *>(zv_calloc(1, sizeof(uv_async_t)));
    if (wake == nullptr) return -1;
    auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
    if (loop == nullptr || uv_async_init(loop, wake, on_wake) != 0) {
      zv_free(wake);
      return -1;
    }
    wake->data = t;
    uv_unref(reinterpret_cast<uv_handle_t *>(wake));  // waiting for a take-over keeps no loop running
    t->wake = wake;
  }
  auto *reg = static_cast<registration *>(zv_calloc(1, sizeof(registration)));
  if (reg == nullptr) return -1;
  reg->lib = lib;
  reg->thread = t;
  bool claim;
  {
    std::lock_guard<std::mutex> lock(mu());
    for (registration *r = g_regs; r != nullptr; r = r->next) {
      if (r->lib == lib && r->thread == t) {
        zv_free(reg);
        return 0;  // registered already
      }
    }
    registration **tail = &g_regs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = reg;
    claim = g_server == nullptr;
    if (claim) g_server = t;
  }
  if (claim && !serve(t)) {
    aicmd_unregister_library(lib);
    return -1;
  }
  return 0;
}

ZVRT_API int aicmd_unregister_library(const aicmd_library *lib) {
  thread_side *t = side();
  registration *gone = nullptr;
  bool stops;
  {
    std::lock_guard<std::mutex> lock(mu());
    for (registration **p = &g_regs; *p != nullptr; p = &(*p)->next) {
      if ((*p)->lib == lib && (*p)->thread == t) {
        gone = *p;
        *p = gone->next;
        break;
      }
    }
    if (gone == nullptr) return -1;
    stops = g_server == t && !has_regs_locked(t);
  }
  zv_free(gone);
  if (stops) hand_over(t);
  return 0;
}

}  // extern "C"
