// Writer of the server list file.
//
// The list is written to "/var/tmp/pcpserver.new" and renamed over
// "/var/tmp/pcpserver" in one step, so a reader sees either the old or the
// new file whole; then every process is told with "pcpserver_changed".
//
// /var/tmp is writable by every local user while the library usually runs
// as root, so the temporary file is never opened through a name someone
// else may have planted: a stale file is unlinked first and the new one is
// created exclusively without following symbolic links. A link planted in
// between makes the open fail instead of being followed. When the usual
// name holds something the writer cannot replace (a directory, a file of
// another user in the sticky folder), it writes a temporary file of its own
// (mkstemp in the same folder) instead, so nobody can block the list by
// planting a name. The new file is on disk before it replaces the old one.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/records.h"
#include "core/state.h"
#include "serverlist/serverlist.h"

namespace {

// The open stream of the temporary file while a write is under way; one
// per process (a process writes the list from one thread at a time).
FILE *config_writer = nullptr;
// The system error of the first line that could not be written, for the
// message at commit (0: none).
int config_write_errno = 0;
// The name of the temporary file being written: the usual one, or one made
// by mkstemp when the usual one could not be replaced.
char config_tmp_path[64] = "";

// The usual temporary name, made anew: false (errno set) when what is
// there cannot be removed or the name is taken again in between.
int open_usual() {
  if (unlink(kServerListTmpPath) != 0 && errno != ENOENT) return -1;
  int fd = open(kServerListTmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) std::snprintf(config_tmp_path, sizeof config_tmp_path, "%s", kServerListTmpPath);
  return fd;
}

// Closes and removes the temporary file (config_tmp_path) that cannot be
// used; errno stays that of the failure. Returns -1.
int drop_temporary(int fd) {
  int saved = errno;
  close(fd);
  unlink(config_tmp_path);
  config_tmp_path[0] = '\0';
  errno = saved;
  return -1;
}

// A name of our own in the same folder, so the rename stays within it.
int open_own() {
  std::snprintf(config_tmp_path, sizeof config_tmp_path, "%s.XXXXXX", kServerListPath);
  int fd = mkostemp(config_tmp_path, O_CLOEXEC);
  if (fd < 0) {
    config_tmp_path[0] = '\0';
    return -1;
  }
  if (fchmod(fd, 0644) != 0) return drop_temporary(fd);
  return fd;
}

int open_temporary() {
  int fd = open_usual();
  if (fd < 0) {
    int usual_errno = errno;
    fd = open_own();
    if (fd < 0) {
      errno = usual_errno;
      return -1;
    }
    errmsg("libpcp_config: %s: %s, writing %s instead", kServerListTmpPath, std::strerror(usual_errno),
           config_tmp_path);
  }
  FILE *f = fdopen(fd, "w");
  if (!f) return drop_temporary(fd);
  config_writer = f;
  config_write_errno = 0;
  return 0;
}

// True when the temporary file is one of our own names, which nobody else
// would ever find.
bool own_name() {
  return std::strcmp(config_tmp_path, kServerListTmpPath) != 0;
}

// Flushes the stream to the disk and closes it; false when anything of the
// write failed (also an earlier line), with errno telling the first error.
bool finish_stream(FILE *f) {
  int saved = config_write_errno;
  bool ok = saved == 0 && !ferror(f);
  if (!ok && saved == 0) saved = EIO;
  auto step = [&](int result) {
    if (result == 0) return;
    if (ok) saved = errno;
    ok = false;
  };
  step(fflush(f));
  step(fsync(fileno(f)));
  step(fclose(f));
  errno = saved;
  return ok;
}

int add_line(const char *keyword, const inaddr *address) {
  if (!config_writer) {
    errmsg("libpcp_config: libpcp_config_begin() not called ?");
    return -1;
  }
  // A line without an address would make the list malformed for every
  // reader.
  if (!address || (address->family != AF_INET && address->family != AF_INET6)) {
    bugmsg("libpcp_config: need an IPv4 or IPv6 address");
    return -1;
  }
  const char *text = csock_inaddr2str(address, 0);
  int written = keyword ? fprintf(config_writer, "%s %s\n", keyword, text) : fprintf(config_writer, "%s\n", text);
  if (written < 0 && config_write_errno == 0) config_write_errno = errno ? errno : EIO;
  return 0;
}

void notify_pcpserver_changed() {
  zelipc *ipc = libpcp_ensure_ipc();
  if (!ipc || zelipc_event_send(ipc, "pcpserver_changed", "", 0) < 0) errmsg("libpcp_notify_pcpserver_changed failed");
}

}  // namespace

extern "C" ZV_API int libpcp_config_begin(void) {
  if (config_writer) {
    // An unfinished write is dropped, never moved into place.
    fclose(config_writer);
    config_writer = nullptr;
    if (own_name()) unlink(config_tmp_path);
  }
  if (open_temporary() != 0) {
    syserror("libpcp_config: %s: open failed", kServerListTmpPath);
    return -1;
  }
  return 0;
}

extern "C" ZV_API int libpcp_config_add_netlink(const inaddr *address) {
  return add_line("netlink", address);
}

extern "C" ZV_API int libpcp_config_add_pcpserver(const inaddr *address) {
  return add_line(nullptr, address);
}

extern "C" ZV_API int libpcp_config_commit(void) {
  if (!config_writer) {
    errmsg("libpcp_config_commit: libpcp_config_begin() not called ?");
    return -1;
  }
  FILE *f = config_writer;
  config_writer = nullptr;
  if (!finish_stream(f)) {
    syserror("libpcp_config: %s: write failed", config_tmp_path);
    unlink(config_tmp_path);
    return -1;
  }
  if (rename(config_tmp_path, kServerListPath) != 0) {
    int saved = errno;
    struct stat st;
    if (lstat(kServerListPath, &st) == 0 && !S_ISREG(st.st_mode)) {
      errmsg("libpcp_config: %s: not a regular file (owner %u)", kServerListPath, static_cast<unsigned>(st.st_uid));
    } else {
      errno = saved;
      syserror("libpcp_config: rename failed");
    }
    if (own_name()) unlink(config_tmp_path);
    return -1;
  }
  notify_pcpserver_changed();
  return 0;
}
