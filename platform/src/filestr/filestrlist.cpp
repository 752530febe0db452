// Line files: the lines of a file, cached until the file changes.
//
// A read takes the file whole (at most kMaxFile bytes) and notes its
// identity (device, inode, size, modification time) and a hash of its
// content. filestrlist_changed reads the file again and compares both, so
// a file replaced by a rename (new inode) is noticed even when size and
// time agree, and a rewrite in place within the same time tick is noticed
// by its content. A missing file is a state of its own: missing and still
// missing is no change.
//
// Lines come without their line end ("\n", also "\r\n"); blank lines (empty
// or only blanks and tabs) are left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filestr/stringlist_internal.h"
#include "zvrt/filestr.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

namespace {

using zvrt::filestr::chain_free;
using zvrt::filestr::node_new;

constexpr size_t kMaxFile = 1 << 20;

// One reading of the file.
struct snapshot {
  dev_t dev = 0;
  ino_t ino = 0;  // 0: the file is missing
  off_t size = 0;
  struct timespec mtime = {};
  uint64_t hash = 0;
  stringlist *lines = nullptr;
};

uint64_t fnv1a(const unsigned char *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

bool blank(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r') return false;
  return true;
}

// Lines of buf[0..n) into *out; false when a node can't be allocated.
bool split_lines(const char *buf, size_t n, stringlist **out) {
  stringlist *head = nullptr;
  stringlist **tail = &head;
  size_t pos = 0;
  while (pos < n) {
    const void *nl = std::memchr(buf + pos, '\n', n - pos);
    size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - buf) : n;
    size_t len = end - pos;
    if (len > 0 && buf[pos + len - 1] == '\r') len--;
    if (!blank(buf + pos, len)) {
      stringlist *node = node_new(buf + pos, len);
      if (node == nullptr) {
        chain_free(head);
        return false;
      }
      *tail = node;
      tail = &node->next;
    }
    pos = end + 1;
  }
  *out = head;
  return true;
}

// A file that only its owner, root or this process's user, may change.
bool trusted(const struct stat &st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the file; false when it exists but can't be read whole (logged,
// *error set).
bool take(const char *path, bool require_trusted, snapshot *s, int *error) {
  *s = snapshot{};
  *error = 0;
  // A trusted file is judged by the file opened itself (fstat below), so
  // no symbolic link is followed to it: a link planted to any root-owned
  // file would pass the owner check.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (require_trusted ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *error = errno;
    if (errno == ELOOP && require_trusted) {
      *error = EPERM;
      errmsg("filestrlist: %s: a symbolic link, not followed", path);
    } else {
      syserror("filestrlist: %s: open failed", path);
    }
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    syserror("filestrlist: %s: fstat failed", path);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = EINVAL;
    errmsg("filestrlist: %s: not a regular file (owner %u)", path, static_cast<unsigned>(st.st_uid));
    close(fd);
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxFile) {
    *error = EFBIG;
    errmsg("filestrlist: %s: larger than %zu bytes", path, kMaxFile);
    close(fd);
    return false;
  }
  if (require_trusted && !trusted(st)) {
    *error = EPERM;
    errmsg("filestrlist: %s: not trusted (owner %u, mode %03o), ignored", path, static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777));
    close(fd);
    return false;
  }
  auto *buf = static_cast<char *>(zv_malloc(static_cast<size_t>(st.st_size) + 1));
  if (buf == nullptr) {
    *error = ENOMEM;
    close(fd);
    return false;
  }
  size_t want = static_cast<size_t>(st.st_size);
  size_t got = 0;
  while (got < want) {
    ssize_t r = read(fd, buf + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = errno;
      syserror("filestrlist: %s: read failed", path);
      zv_free(buf);
      close(fd);
      return false;
    }
    if (r == 0) break;  // shrunk while reading: take what is there
    got += static_cast<size_t>(r);
  }
  close(fd);
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  s->size = st.st_size;
  s->mtime = st.st_mtim;
  s->hash = fnv1a(reinterpret_cast<unsigned char *>(buf), got);
  bool ok = split_lines(buf, got, &s->lines);
  zv_free(buf);
  if (!ok) *error = ENOMEM;
  return ok;
}

void forget(filestrlist *l) {
  chain_free(l->lines);
  l->lines = nullptr;
  l->loaded = 0;
  l->dev = 0;
  l->ino = 0;
  l->size = 0;
  l->mtime = {};
  l->hash = 0;
}

void keep(filestrlist *l, const snapshot &s) {
  chain_free(l->lines);
  l->lines = s.lines;
  l->loaded = 1;
  l->dev = s.dev;
  l->ino = s.ino;
  l->size = s.size;
  l->mtime = s.mtime;
  l->hash = s.hash;
}

bool same(const filestrlist *l, const snapshot &s) {
  return l->dev == s.dev && l->ino == s.ino && l->size == s.size && l->mtime.tv_sec == s.mtime.tv_sec &&
         l->mtime.tv_nsec == s.mtime.tv_nsec && l->hash == s.hash;
}

}  // namespace

extern "C" {

ZVRT_API void filestrlist_setfilename(filestrlist *l, const char *path) {
  if (l == nullptr) return;
  forget(l);
  char *dup = path != nullptr ? zv_strdup(path) : nullptr;  // before the free: path may be l->path
  zv_free(l->path);
  l->path = dup;
}

ZVRT_API stringlist *filestrlist_get(filestrlist *l) {
  if (l == nullptr || l->path == nullptr) return nullptr;
  if (!l->loaded) {
    snapshot s;
    if (!take(l->path, l->require_trusted != 0, &s, &l->error)) return nullptr;  // not cached: tried again next time
    keep(l, s);
  }
  return l->lines;
}

ZVRT_API int filestrlist_changed(filestrlist *l) {
  if (l == nullptr || l->path == nullptr) return 0;
  snapshot s;
  if (!take(l->path, l->require_trusted != 0, &s, &l->error)) {
    // Unreadable now: whatever was cached is no longer known to be current.
    bool had = l->loaded && l->ino != 0;
    forget(l);
    return had ? 1 : 0;
  }
  if (l->loaded && same(l, s)) {
    chain_free(s.lines);
    return 0;
  }
  keep(l, s);
  return 1;
}

ZVRT_API int filestrlist_error(const filestrlist *l) {
  return l != nullptr ? l->error : 0;
}

ZVRT_API void filestrlist_require_trusted(filestrlist *l, int on) {
  if (l != nullptr) l->require_trusted = on != 0;
}

ZVRT_API void filestrlist_reset(filestrlist *l) {
  if (l != nullptr) forget(l);
}

ZVRT_API void filestrlist_free(filestrlist *l) {
  if (l == nullptr) return;
  forget(l);
  zv_free(l->path);
  l->path = nullptr;
}

}  // extern "C"
