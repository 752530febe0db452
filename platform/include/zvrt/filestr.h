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
/* Frees the cached lines and the path. */
ZVRT_API void filestrlist_free(filestrlist *l);

/* Splits at any of `seps`, dropping empty words; null on failure or when
 * there is no word. */
ZVRT_API stringlist *stringlist_split(const char *text, const char *seps);
ZVRT_API void stringlist_free(stringlist **slot);

ZVRT_END_DECLS

#endif
