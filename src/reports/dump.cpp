// The dump file of a thread, written on the event "libpcp_dump".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "core/state.h"
#include "reports/diag.h"

namespace {

int file_out(void *arg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int file_out(void *arg, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(static_cast<FILE *>(arg), fmt, ap);
  va_end(ap);
  return n;
}

// Creates the file anew, like fopen(path, "w") but as a file nobody else
// can have planted: the dump goes to a world-writable folder, where a name
// planted before it is written could be a link to another file, a hard
// link to one, a FIFO (whose open would block the loop until someone
// reads) or a file of another user that would receive the dump. So the
// name is removed and a new regular file is created exclusively, never
// through a link; what cannot be removed makes the open fail.
FILE *open_for_writing(const char *path) {
  int unlink_errno = 0;
  if (unlink(path) != 0 && errno != ENOENT) unlink_errno = errno;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST && unlink_errno != 0) errno = unlink_errno;  // why the name is still there
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    errno = EEXIST;
    return nullptr;
  }
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

}  // namespace

int libpcp_dump(const char *path) {
  FILE *f = open_for_writing(path);
  if (f == nullptr) {
    syserror("fopen(%s,w): failed", path);
    return -1;
  }
  std::fprintf(f, "%s[%lu] dump (%s)\n", zelcsock_pgmname(), static_cast<unsigned long>(gettid()),
               time2str(std::time(nullptr)));
  std::fprintf(f, "------------------------------------------\n");
  if (libpcp_state *st = libpcp_get_state()) {
    libpcp_print_groups(st, file_out, f);
    if (st->ctx_v4 != nullptr) pcpc_dump(st->ctx_v4, file_out, f);
    if (st->ctx_v6 != nullptr) pcpc_dump(st->ctx_v6, file_out, f);
  }
  std::fprintf(f, "\n");
  return std::fclose(f);
}

void libpcp_dump_event(zelipc *, const char *, const void *, size_t, void *) {
  char path[256];
  std::snprintf(path, sizeof path, "/var/tmp/%s-%lu.libpcp.txt", zelcsock_pgmname(),
                static_cast<unsigned long>(gettid()));
  libpcp_dump(path);
}
