/* Retransmission runtime: a schedule of retransmission points built from an
 * eight-word profile (RFC 6887 section 8.1.1 style).
 *
 * Profile words (all unsigned 32-bit):
 *   0  time units per second of the time words (1000 = milliseconds)
 *   1  IRT: the initial interval
 *   2  MRT: the largest interval; 0 = no cap (the interval then stops growing
 *      at 2^31-1 units)
 *   3  MRC: the largest number of retransmission points; 0 = no limit.
 *      ctransmit_rt_advance returns 0 once that many points were reached.
 *   4  MRD: the overall duration from the start, in units; 0 = no limit.
 *      When it runs out the timeout handler runs (instead of a tick) and the
 *      runtime stops.
 *   5  spread: every interval is drawn uniformly from [RT - w5, RT + w5]
 *      profile units, or with flag bit 1 from [RT - RT*w5/1000,
 *      RT + RT*w5/1000] (w5 in thousandths of RT); never below one unit
 *   6  flags: bit 0 set = the send count is kept across
 *      ctransmit_runtime_start (it counts every send of the owner);
 *      clear = a start resets it to 1. Bit 1 set = the spread (word 5)
 *      is in thousandths of RT
 *   7  growth factor of RT after each point (0 and 1 = constant)
 *
 * Schedule: start at S; the first point lies one interval (IRT with spread)
 * after S. A point that would lie at or after S + MRD is replaced by the
 * timeout at S + MRD. At each point the tick handler runs; it calls
 * ctransmit_rt_advance (non-zero when another point is allowed: RT becomes
 * min(RT * factor, MRT), the send count grows by one) and then
 * ctransmit_setup_rt_timer, which arms the next point one (spread) interval
 * after the current one.
 *
 * The record is embedded in its owner and must be zero-filled before its
 * first use; its fields are the runtime's own. */
#ifndef ZVRT_TRANSMIT_H
#define ZVRT_TRANSMIT_H

#include <stdint.h>

#include "zvrt/export.h"
#include "zvrt/timer.h"

ZVRT_BEGIN_DECLS

typedef struct ctransmit_runtime ctransmit_runtime;
typedef void (*ctransmit_handler)(ctransmit_runtime *rt, void *arg);
/* printf-style output function: (argument, format, values). */
typedef int (*zvrt_printf_fn)(void *arg, const char *fmt, ...);

/* What runtimes started with the same name, profile and handlers share;
 * the runtime keeps one of these per distinct start (never freed). */
typedef struct ctransmit_kind {
  const char *name;
  const uint32_t *profile;
  ctransmit_handler tick;
  ctransmit_handler timeout;
} ctransmit_kind;

struct ctransmit_runtime {
  const ctransmit_kind *kind; /* none before the first start */
  void *arg;
  ctimer_store timer;
  uint64_t start_ms; /* clock at start */
  uint64_t point_ms; /* clock of the current (last armed) point */
  uint32_t rt;       /* current interval, profile units, before spread */
  uint32_t points;   /* retransmission points reached since start */
  uint32_t sends;    /* send count, see profile word 6 */
  uint8_t running;
  uint8_t at_timeout; /* the armed expiry is the overall limit */
  uint8_t reserved[2];
};

/* Starts (or restarts) the schedule; 0, or -1 when the timer can't be armed. */
ZVRT_API int ctransmit_runtime_start(const char *name, ctransmit_runtime *rt, const uint32_t profile[8],
                                     ctransmit_handler tick, ctransmit_handler timeout, void *arg);
/* Non-zero while a further point is allowed; advances the interval. */
ZVRT_API int ctransmit_rt_advance(ctransmit_runtime *rt);
/* Arms the next point; 0, or -1 on failure or when not running. */
ZVRT_API int ctransmit_setup_rt_timer(ctransmit_runtime *rt);
/* Stops the schedule; harmless when stopped. */
ZVRT_API void ctransmit_runtime_stop(ctransmit_runtime *rt);
/* Stops and releases the timer; harmless twice. */
ZVRT_API void ctransmit_runtime_free(ctransmit_runtime *rt);
/* Non-zero while started and not stopped. */
ZVRT_API int ctransmit_runtime_is_running(const ctransmit_runtime *rt);
/* The send count (see profile word 6). */
ZVRT_API unsigned long ctransmit_runtime_sendcount(const ctransmit_runtime *rt);
/* Prints " name=..., point N, next in X ms, interval Y ms" style text. */
ZVRT_API void ctransmit_runtime_output_infotext(const ctransmit_runtime *rt, zvrt_printf_fn out, void *arg);

ZVRT_END_DECLS

#endif
