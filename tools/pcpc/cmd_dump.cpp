// pcpc dump: sends the event "libpcp_dump", which makes every thread using
// the library write "/var/tmp/<program>-<thread>.libpcp.txt", and prints
// the paths (with -c the contents) of the files written meanwhile.
//
// The bus gives the sender no word when its policy drops an event, so pcpc
// listens for the event itself: its own copy arriving shows that the bus
// passed it on; none arriving means the bus refused it (the shipped policy
// lets only root send). Which threads will answer nobody can know, so pcpc
// collects for the whole wait (2 s unless -w says otherwise) the files
// closed after writing in /var/tmp, and shows only those that a thread of
// that number owns: the folder is everyone's, and a name alone proves
// nothing.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>
#include <zvrt/zvrt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "commands.h"
#include "reply_text.h"

namespace pcpc {
namespace {

constexpr const char *kDir = "/var/tmp";
constexpr const char *kEvent = "libpcp_dump";

struct Dump {
  int inotify = -1;
  uv_poll_t poll;
  uv_timer_t deadline;
  std::set<std::string> written;  // names of files closed after writing
  bool echoed = false;
};
Dump g_dump;

void on_inotify(uv_poll_t *, int status, int) {
  if (status < 0) return;
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = read(g_dump.inotify, buf, sizeof buf)) > 0) {
    for (char *p = buf; p + sizeof(inotify_event) <= buf + n;) {
      auto *ev = reinterpret_cast<inotify_event *>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->len > 0) g_dump.written.insert(std::string(ev->name, strnlen(ev->name, ev->len)));
    }
  }
}

void on_echo(zelipc *, const char *, const void *, size_t, void *) {
  g_dump.echoed = true;
}

void on_deadline(uv_timer_t *) {
  zvrt_loop_stop();
}

// The user a thread's files are made by (the file system uid of its
// process); false when there is no such thread.
bool thread_uid(long thread, uid_t *uid) {
  std::ifstream f("/proc/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long real, eff, saved, fs;
    if (std::sscanf(line.c_str() + 4, "%lu %lu %lu %lu", &real, &eff, &saved, &fs) != 4) return false;
    *uid = static_cast<uid_t>(fs);
    return true;
  }
  return false;
}

// The file's contents when it is one a thread of that number wrote;
// otherwise a line on stderr.
bool read_trusted(const std::string &path, long thread, std::string *contents) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "pcpc: %s: %s, not shown\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st;
  uid_t uid = 0;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    why = "not a plain file";
  else if (!thread_uid(thread, &uid))
    why = "written by no running thread of that number";
  else if (st.st_uid != uid)
    why = "not owned by the user of the thread it names";
  if (why != nullptr) {
    std::fprintf(stderr, "pcpc: %s: %s, not shown\n", path.c_str(), why);
    close(fd);
    return false;
  }
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) contents->append(buf, static_cast<size_t>(n));
  close(fd);
  return true;
}

bool watch() {
  g_dump.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_dump.inotify < 0 || inotify_add_watch(g_dump.inotify, kDir, IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    std::fprintf(stderr, "pcpc: cannot watch %s for the dump files: %s\n", kDir, std::strerror(errno));
    return false;
  }
  auto *loop = static_cast<uv_loop_t *>(zvrt_loop_uv());
  uv_poll_init(loop, &g_dump.poll, g_dump.inotify);
  uv_poll_start(&g_dump.poll, UV_READABLE, on_inotify);
  return true;
}

void unwatch() {
  uv_poll_stop(&g_dump.poll);
  uv_close(reinterpret_cast<uv_handle_t *>(&g_dump.poll), nullptr);
  uv_close(reinterpret_cast<uv_handle_t *>(&g_dump.deadline), nullptr);
  zvrt_loop_run_once();
  close(g_dump.inotify);
}

}  // namespace

int run_dump(const Args &args) {
  zvrt_log_to_stderr(0);
  if (!watch()) return 1;
  char name[64];
  std::snprintf(name, sizeof name, "pcpc-dump-%ld", static_cast<long>(getpid()));
  zelipc *ipc = zelipc_create(name);
  if (ipc == nullptr) {
    const char *bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::fprintf(stderr,
                 "pcpc: cannot send \"%s\": no IPC bus at %s (set DBUS_SYSTEM_BUS_ADDRESS or start the system bus)\n",
                 kEvent, bus && *bus ? bus : "the system bus");
    return 1;
  }
  if (zelipc_event_register_notifier(ipc, kEvent, on_echo, nullptr) < 0 || zelipc_event_send(ipc, kEvent, "", 0) < 0) {
    std::fprintf(stderr, "pcpc: cannot send \"%s\" on the IPC bus\n", kEvent);
    zelipc_destroy(ipc);
    return 1;
  }
  uv_timer_init(static_cast<uv_loop_t *>(zvrt_loop_uv()), &g_dump.deadline);
  uv_timer_start(&g_dump.deadline, on_deadline, static_cast<uint64_t>(args.wait_secs) * 1000, 0);
  zvrt_loop_run();
  on_inotify(nullptr, 0, 0);  // what came in at the very end
  zelipc_destroy(ipc);
  unwatch();

  if (!g_dump.echoed) {
    if (geteuid() != 0)
      std::fprintf(stderr,
                   "pcpc: the bus refused the event \"%s\": its policy lets only root send it (you are uid %ld)\n",
                   kEvent, static_cast<long>(geteuid()));
    else
      std::fprintf(stderr, "pcpc: the bus did not pass on the event \"%s\" within %d s\n", kEvent, args.wait_secs);
    return 1;
  }
  struct File {
    std::string program;
    long thread;
    std::string path;
  };
  std::vector<File> files;
  for (const auto &n : g_dump.written) {
    File f;
    if (parse_dump_name(n, &f.program, &f.thread)) files.push_back({f.program, f.thread, std::string(kDir) + "/" + n});
  }
  std::sort(files.begin(), files.end(), [](const File &x, const File &y) {
    return x.program != y.program ? x.program < y.program : x.thread < y.thread;
  });
  int shown = 0;
  for (const auto &f : files) {
    std::string contents;
    if (!read_trusted(f.path, f.thread, &contents)) continue;
    if (!args.contents) {
      std::printf("%s\n", printable(f.path).c_str());
    } else {
      if (shown > 0) std::fputc('\n', stdout);
      std::printf("==> %s <==\n%s", printable(f.path).c_str(), printable(contents).c_str());
      if (!contents.empty() && contents.back() != '\n') std::fputc('\n', stdout);
    }
    shown++;
  }
  std::fflush(stdout);
  if (shown == 0) {
    std::fprintf(stderr, "pcpc: no thread wrote a dump file within %d s (is any process using the library?)\n",
                 args.wait_secs);
    return 1;
  }
  return 0;
}

}  // namespace pcpc
