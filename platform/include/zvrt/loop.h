/* The thread's event loop and clock.
 *
 * Every thread that uses the runtime has one event loop, created on its
 * first use. A host program either runs it (zvrt_loop_run until
 * zvrt_loop_stop) or embeds it in a loop of its own: poll zvrt_loop_fd()
 * for reading with the timeout zvrt_loop_timeout(), then call
 * zvrt_loop_run_once().
 *
 * Manual clock (tests): zvrt_clock_set_manual(1) freezes the thread's clock;
 * zvrt_clock_advance(ms) moves it forward and fires every timer that falls
 * due, in deadline order (ties in arming order). Sockets keep being served
 * by real IO through zvrt_loop_run_once / zvrt_loop_wait.
 *
 * Making the loop takes descriptors. When there are none left, the thread
 * has no loop: that is logged, sockets and channels then fail to be made,
 * timers fire only through zvrt_clock_advance, the loop calls do nothing,
 * and the next call that needs the loop tries to make it again. */
#ifndef ZVRT_LOOP_H
#define ZVRT_LOOP_H

#include <stdint.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

/* 0 when the thread has its loop (made now if it had none); -1 with errno
 * set (EMFILE, ...) when it cannot be made. */
ZVRT_API int zvrt_loop_ready(void);
/* Runs the loop until zvrt_loop_stop() (or until nothing is left that
 * could wake it: no armed timer, socket or other handle); 0, or -1 on a
 * loop failure. */
ZVRT_API int zvrt_loop_run(void);
/* One non-blocking iteration: due IO and due timers; returns the number
 * of callbacks run (approximate; > 0 means something happened). */
ZVRT_API int zvrt_loop_run_once(void);
/* One iteration that waits at most timeout_ms (real time) for IO or a
 * timer; returns like zvrt_loop_run_once. */
ZVRT_API int zvrt_loop_wait(int timeout_ms);
/* Runs iterations until pred(arg) is non-zero or timeout_ms of real time
 * passed; returns the last value of pred. */
ZVRT_API int zvrt_loop_run_until(int (*pred)(void *arg), void *arg, int timeout_ms);
/* Makes zvrt_loop_run return after the current callback. */
ZVRT_API void zvrt_loop_stop(void);
/* File descriptor that becomes readable when the loop has work. */
ZVRT_API int zvrt_loop_fd(void);
/* Milliseconds until the next deadline (0 = now, -1 = none). With the
 * manual clock, timers do not count (they fire only through advance). */
ZVRT_API int zvrt_loop_timeout(void);
/* The thread's libuv loop (uv_loop_t *), for host code that wants it;
 * null when it cannot be made. */
ZVRT_API void *zvrt_loop_uv(void);
/* Counts one callback run by code that serves its own handles on the
 * thread's libuv loop, so that zvrt_loop_run_once / zvrt_loop_wait report
 * it in their result. */
ZVRT_API void zvrt_loop_note_callback(void);

/* Switches the thread's manual clock on (1) or off (0). Switching it on
 * keeps the current time as the starting point. */
ZVRT_API void zvrt_clock_set_manual(int on);
ZVRT_API int zvrt_clock_is_manual(void);
/* Moves the manual clock forward by ms, firing due timers in order. */
ZVRT_API void zvrt_clock_advance(uint64_t ms);
/* The thread's monotonic time in milliseconds. */
ZVRT_API uint64_t zvrt_clock_now_ms(void);

ZVRT_END_DECLS

#endif
