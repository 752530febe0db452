/* IPC bus: named events with opaque payloads between processes, on D-Bus.
 *
 * One channel per thread. The bus is the one named by
 * DBUS_SYSTEM_BUS_ADDRESS when set, else the system bus. Handlers run on
 * the loop of the thread that registered them; a process receives its own
 * events too. Event names are 1 to 255 bytes without control characters,
 * apostrophes or backslashes. */
#ifndef ZVRT_IPC_H
#define ZVRT_IPC_H

#include <stddef.h>
#include <stdint.h>

#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

typedef struct zelipc zelipc;

/* Handler of an event: (channel, event name, payload, length, data). */
typedef void (*zelipc_handler)(zelipc *ipc, const char *event, const void *payload, size_t len, void *data);
/* Generic function reference kept by the wrapper form. */
typedef void (*zelipc_fn)(void);
/* What the wrapper form passes as handler data. */
typedef struct zelipc_cbpair {
  zelipc_fn callback;
  void *data;
} zelipc_cbpair;

/* Opens the thread's channel named `name`; null (logged once) when no bus
 * can be reached. */
ZVRT_API zelipc *zelipc_create(const char *name);
ZVRT_API void zelipc_destroy(zelipc *ipc);
/* Subscribes; 0, or negative. */
ZVRT_API int zelipc_event_register_notifier(zelipc *ipc, const char *event, zelipc_handler handler, void *data);
/* Subscribes through `wrapper`, which gets a zelipc_cbpair * holding
 * {callback, data} as its handler data. */
ZVRT_API int zelipc_event_register_notifier_with_wrapper(zelipc *ipc, const char *event, zelipc_handler wrapper,
                                                         zelipc_fn callback, void *data);
/* Removes the notifier of that event; 0, or negative when none. */
ZVRT_API int zelipc_event_unregister_notifier(zelipc *ipc, const char *event);
/* Removes a state notifier (states are not used by this library; kept for
 * the interface): 0, or negative when none. */
ZVRT_API int zelipc_state_unregister_notifier(zelipc *ipc, const char *state);
/* Inside an event handler: the channel name of the sender ("%s-pcp-%lu"
 * for the library's channels); null elsewhere or when it is not known. */
ZVRT_API const char *zelipc_event_sender(void);
/* Broadcasts the event; 0, or negative. Events posted before and still
 * waiting go out first. */
ZVRT_API int zelipc_event_send(zelipc *ipc, const char *event, const void *payload, size_t len);

/* Posts an event without waiting on the bus: the payload is copied, and
 * the events of one loop turn leave together after the turn's work (one
 * bus message per run of events of one name; for 5 ms of the thread's
 * clock after the last message, and while the loop has more work at
 * once, for at most 20 ms, those of later turns join them, until 1024
 * wait), and only while the
 * connection has few messages of its own waiting to be written; the rest
 * wait in the channel. An event with a key other than 0 supersedes the
 * latest one still waiting under that key (its payload is replaced in its
 * place) unless that one was posted with ZELIPC_POST_KEEP; one equal to
 * it is not queued twice. Receivers get every posted event that was not
 * superseded, in order. 0 queued, negative on failure (nothing queued). */
#define ZELIPC_POST_KEEP 1u /* never superseded */
ZVRT_API int zelipc_event_post(zelipc *ipc, const char *event, uintptr_t key, unsigned flags, const void *payload,
                               size_t len);

/* Posts an event whose payload is made only when it leaves: `make` writes
 * the payload of `key` (not 0) into buf, which holds at least
 * ZELIPC_MAKE_ROOM bytes, and gives its length, or a negative value to send
 * nothing. While it waits, posting it again only keeps it in its place, so
 * a key whose data changes several times before the bus takes it is made
 * once, from its latest data; any other event of the key supersedes it as
 * in zelipc_event_post. What `make` reads must stay valid until the event
 * has left or zelipc_event_settle was called for its key. 0 queued,
 * negative on failure. */
#define ZELIPC_MAKE_ROOM 16384
typedef int (*zelipc_make_fn)(uintptr_t key, void *buf, size_t size);
ZVRT_API int zelipc_event_post_made(zelipc *ipc, const char *event, uintptr_t key, zelipc_make_fn make);
/* The data behind `key` is about to go: an event of that key still to be
 * made, in any channel of the calling thread, is made now. Creates nothing
 * on a thread without channels (also while the thread ends). */
ZVRT_API void zelipc_event_settle(uintptr_t key);

/* What a channel's posted events became. `superseded` counts those
 * replaced by a newer one of their key, `held_back` those of them that
 * had waited past a loop turn because the bus was slow, `unsent` those
 * still waiting when the channel was closed or lost, or whose copy could
 * not be made. */
typedef struct zelipc_post_stats {
  unsigned long posted, sent, superseded, held_back, repeated, unsent;
  size_t waiting;
} zelipc_post_stats;
ZVRT_API int zelipc_get_post_stats(zelipc *ipc, zelipc_post_stats *out);

ZVRT_END_DECLS

#endif
