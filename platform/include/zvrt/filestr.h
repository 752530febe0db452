/* Cached line files and word splitting. */
#ifndef ZVRT_FILESTR_H
#define ZVRT_FILESTR_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

/* A chain of texts: lines of a file, or words of a line. */
typedef struct stringlist {
  struct stringlist *next;
  char *text;
} stringlist;

/* A line list bound to a path; embed it zero-filled. Fields are the
 * runtime's own. */
typedef struct filestrlist {
  char *path;
  stringlist *lines;
  int loaded;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  uint64_t hash;
  int error;           /* errno of the last failed read, 0 otherwise */
  int require_trusted; /* see filestrlist_require_trusted */
} filestrlist;

ZVRT_API void filestrlist_setfilename(filestrlist *l, const char *path);
/* The file's lines in order (without line ends), null when the file is
 * missing or empty; cached until the file changes or reset. Blank lines
 * (empty or only blanks and tabs) are left out. */
ZVRT_API stringlist *filestrlist_get(filestrlist *l);
/* Non-zero when the file changed (identity: device, inode, size, mtime; or
 * content) since it was last read, or was never read. The cache then holds
 * the file's current lines. */
ZVRT_API int filestrlist_changed(filestrlist *l);
ZVRT_API void filestrlist_reset(filestrlist *l);
/* 0 when the last read succeeded or found no file; else the errno of the
 * failure (EPERM for a file refused by filestrlist_require_trusted), so a
 * caller can tell "no file" from "file there but unusable". */
ZVRT_API int filestrlist_error(const filestrlist *l);
/* When on, the file must be a regular file owned by root or the effective
 * user and writable by nobody else, reached without a symbolic link; any
 * other file is refused (logged, and filestrlist_get returns none with
 * filestrlist_error EPERM, EINVAL for a non-file). For files in
 * directories that every user can write to, such as /var/tmp. */
ZVRT_API void filestrlist_require_trusted(filestrlist *l, int on);
/* Frees the cached lines and the path. */
ZVRT_API void filestrlist_free(filestrlist *l);

/* Splits at any of `seps`, dropping empty words; null on failure or when
 * there is no word. */
ZVRT_API stringlist *stringlist_split(const char *text, const char *seps);
ZVRT_API void stringlist_free(stringlist **slot);

ZVRT_END_DECLS

#endif
