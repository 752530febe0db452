/* Small utilities. */
#ifndef ZVRT_UTIL_H
#define ZVRT_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

/* 32 random bits from getrandom(2) (unpredictable: used for nonces). */
ZVRT_API uint32_t utillib_random(void);
/* 32 bits from the thread's own generator, seeded from getrandom(2):
 * for spreading timers (they must differ, not be secret), never for
 * nonces. */
ZVRT_API uint32_t utillib_random_spread(void);
/* Fills buf with random bytes from getrandom(2); 0 or -1. */
ZVRT_API int utillib_random_bytes(void *buf, size_t len);
/* "tcp", "udp", ... or the number as text (per-thread buffer). */
ZVRT_API const char *ipproto2str(int protocol);
/* Local date text "2026-12-22 17:31:12" (per-thread buffer). */
ZVRT_API const char *time2str(time_t t);
/* The process's program name (basename of argv[0]). */
ZVRT_API const char *zelcsock_pgmname(void);

ZVRT_END_DECLS

#endif
