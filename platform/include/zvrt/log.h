/* Logging: one line per event, to syslog and (when asked) stderr.
 *
 *   errmsg   run-time error
 *   bugmsg   a caller's programming error
 *   syserror failed system call; ": <strerror(errno)>" is appended
 *
 * Tests capture lines with zvrt_log_set_hook. */
#ifndef ZVRT_LOG_H
#define ZVRT_LOG_H

#include <stdarg.h>
#include <stddef.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

enum { ZVRT_LOG_ERR = 1, ZVRT_LOG_BUG = 2, ZVRT_LOG_SYS = 3, ZVRT_LOG_INFO = 4, ZVRT_LOG_DEBUG = 5 };

ZVRT_API void errmsg(const char *fmt, ...) ZVRT_PRINTF(1, 2);
ZVRT_API void bugmsg(const char *fmt, ...) ZVRT_PRINTF(1, 2);
ZVRT_API void syserror(const char *fmt, ...) ZVRT_PRINTF(1, 2);
ZVRT_API void infomsg(const char *fmt, ...) ZVRT_PRINTF(1, 2);
/* Debug line of a category (see debug_gethandle); shown only when the
 * category is switched on (ZVRT_DEBUG="pcp,pcptimer" or "all"). */
ZVRT_API void dbgmsg(int handle, const char *fmt, ...) ZVRT_PRINTF(2, 3);

/* Also write lines to stderr (host programs, -v). */
ZVRT_API void zvrt_log_to_stderr(int on);
/* Program name used in log lines (default: the process's). */
ZVRT_API void zvrt_log_set_ident(const char *ident);
/* Process-wide capture hook: called with the level and the formatted line
 * (without prefix or newline) for every line; null removes it. */
typedef void (*zvrt_log_hook_fn)(int level, const char *line, void *arg);
ZVRT_API void zvrt_log_set_hook(zvrt_log_hook_fn hook, void *arg);

/* Handle of a named debug category, >= 0; negative when not obtained. */
ZVRT_API int debug_gethandle(const char *category);
ZVRT_API int debug_enabled(int handle);

/* Process-wide trace rings of the last lines. */
typedef struct shringbuf shringbuf;
ZVRT_API shringbuf *shringbuf_init(const char *name, size_t size);
ZVRT_API void vshringbuf_add(shringbuf *ring, const char *fmt, va_list ap);
ZVRT_API void shringbuf_add(shringbuf *ring, const char *fmt, ...) ZVRT_PRINTF(2, 3);
/* Copies the ring's lines, oldest first, into out (terminated); returns
 * the length written. */
ZVRT_API size_t shringbuf_read(shringbuf *ring, char *out, size_t size);

/* Initialises the socket layer's process-wide state; idempotent. */
ZVRT_API void libzelcsock_init(void);

ZVRT_END_DECLS

#endif
