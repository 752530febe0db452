/* One-shot timers.
 *
 * A timer is a handle field in its owner's record (ctimer *, 0 = not set).
 * ctimer_setup_internal allocates the timer on first use and re-arms it on
 * later calls without allocating; ctimer_free_internal releases it and
 * clears the field. A handler may re-arm, stop or free its own timer and
 * free the owner record; after calling the handler the runtime does not
 * touch the field again. The `kind` argument is always 2. */
#ifndef ZVRT_TIMER_H
#define ZVRT_TIMER_H

#include <stdint.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

typedef struct ctimer ctimer;
typedef void (*ctimer_handler)(ctimer *timer, void *arg);

/* Room for a timer inside its owner's record, for the runtime's own users
 * (the retransmission runtime keeps its timer so); zero-filled = no timer
 * yet. Its fields are the runtime's. */
typedef struct ctimer_store {
  uint64_t opaque_ns;
  void *opaque_ptr[2];
  uint32_t opaque_word[2];
} ctimer_store;

/* Monotonic whole seconds (the thread's clock, manual in tests). */
ZVRT_API unsigned long ctimer_elapsedsecs(void);

/* Arms *timer to fire once after value/divisor seconds (mode 0: seconds,
 * divisor 1; mode 2: milliseconds, divisor 1000). A running timer is
 * re-armed. 0, or negative on failure (also a divisor of 0). When the
 * field is not set, the timer is allocated, or with a store (an unused
 * ctimer_store of the owner's record) kept there: ctimer_free_internal
 * then only ends its use of the store. */
ZVRT_API int ctimer_setup_internal(ctimer_store *store, ctimer **timer, int kind, int mode, unsigned long value,
                                   unsigned long divisor, ctimer_handler handler, void *arg, int r1, int r2);
/* Re-arms with the last period; 0, or -1 when the field is not set. */
ZVRT_API int ctimer_restart_internal(ctimer **timer, int kind);
/* Stops the timer (keeps it allocated). Harmless on 0. */
ZVRT_API void ctimer_unsetup_internal(ctimer **timer, int kind);
/* Stops and releases; the field becomes 0. Harmless on 0. */
ZVRT_API void ctimer_free_internal(ctimer **timer, int kind);
/* Firing time in the ctimer_elapsedsecs clock (rounded up); 0 when not set
 * or not armed. */
ZVRT_API unsigned long ctimer_endsecs_internal(ctimer **timer, int kind);
/* Non-zero while the timer is armed. */
ZVRT_API int ctimer_is_running(ctimer *const *timer);
/* Number of timers of the calling thread that are allocated (tests). */
ZVRT_API unsigned long zvrt_timer_count(void);

ZVRT_END_DECLS

#endif
