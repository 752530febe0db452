// A thread's IPC channel: its own connection to the D-Bus bus, driven from
// the thread's libuv loop, and the events it is subscribed to.
//
// On the bus an event is the broadcast signal
//   path      kPathPrefix + "/" + the channel's name (sd_bus_path_encode),
//             so the sender's identity shows in bus monitors
//   interface kInterface, member kMember
//   body      "say": the event's name, then its payload as a byte array
// Posted events leave in batches: the signal kMemberPacked with the body
// "say", the event's name, then one byte array holding each payload behind
// its length (4 bytes, most significant first). Batches of the signal
// kMemberBatch, body "saay" (the event's name, then each payload as a
// byte array), are read too.
// A subscription is one match rule on interface and arg0 = the event's
// name, so the bus daemon delivers a channel only the events it
// subscribed to (single or batched), also those its own process sends.
#pragma once

#include <pthread.h>
#include <systemd/sd-bus.h>
#include <uv.h>

#include "zvrt/ipc.h"
#include "zvrt/timer.h"

namespace zvrt::ipc {

constexpr const char *kPathPrefix = "/org/zorivazed/ipc";
constexpr const char *kInterface = "org.zorivazed.Ipc1";
constexpr const char *kMember = "Event";
constexpr const char *kMemberBatch = "Events";
constexpr const char *kMemberPacked = "EventsPacked";
// Longest event name and payload a channel takes.
constexpr size_t kMaxEventName = 255;
constexpr size_t kMaxPayload = 1 << 20;

struct subscription {
  subscription *next;
  zelipc *ipc;
  char *event;
  sd_bus_slot *slot;
  zelipc_handler handler;
  void *data;          // handler data of the plain form
  zelipc_cbpair pair;  // handler data of the wrapper form
  bool wrapped;
};

// One posted event waiting to leave (outbox.cpp).
struct posted {
  posted *prev, *next;
  uintptr_t key;
  const char *event;  // interned in the outbox
  unsigned flags;
  unsigned long turn;  // the outbox's turn when it was queued
  size_t len, cap;
  zelipc_make_fn make;  // the payload is made when it leaves (len 0 until then)
  unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
};

// Events posted and not yet handed to sd-bus, with an index by key of the
// latest one of each key.
struct outbox {
  posted *head, *tail;
  size_t waiting;
  struct slot {
    uintptr_t key;
    posted *p;
  } * slots;
  size_t mask;  // slots - 1 (a power of two), 0 while none
  size_t keyed;
  char **names;
  size_t nnames;
  posted *spare;  // released entries of the standard size, for reuse
  size_t nspare;
  posted *made_spare;  // released entries without payload room, for reuse
  size_t nmade_spare;
  unsigned long turn;              // counts the turns that sent (or found the bus busy)
  bool holding;                    // turns of a busy loop hold the waiting entries
  uint64_t hold_since;             // the thread's clock (ms) at the first of them
  uint64_t sent_ms;                // the thread's clock (ms) when a batch last left
  ctimer *spacing;                 // sends what waits once the spacing is over
  unsigned long held_back_logged;  // held_back when the last line was logged
  bool alloc_failed_logged;
  unsigned char *pack;  // the batch being built, kept for the next one
  size_t pack_cap;
  zelipc_post_stats stats;
};

}  // namespace zvrt::ipc

struct zelipc {
  zelipc *next;  // the thread's channels
  pthread_t owner;
  sd_bus *bus;
  uv_poll_t *poll;  // own blocks: libuv closes them later than the channel
  uv_timer_t *timer;
  uv_prepare_t *prepare;  // flushes the outbox after each loop turn's work
  bool prepare_on;
  zvrt::ipc::outbox out;
  int poll_events;  // the UV_* events the poll waits for
  char *name;
  char *path;  // the signals' object path (from sd-bus: free())
  zvrt::ipc::subscription *subs;
  unsigned busy;  // > 0 while the bus dispatches into handlers
  bool doomed;    // destroyed while busy: finished when the dispatch ends
  bool lost;      // the connection is gone; every call fails
  bool closing;   // the process exits: no handler runs any more
};

namespace zvrt::ipc {

// Checks that the channel exists and belongs to the calling thread.
bool usable(zelipc *ipc, const char *caller);
// Brings the loop's poll and timer in line with what the bus waits for;
// called after every call that may have queued or read messages.
void rearm(zelipc *ipc);
// A valid event name: 1 to kMaxEventName bytes without control
// characters, apostrophes or backslashes. sd-bus and dbus-daemon quote
// match-rule values differently (sd-bus takes a backslash as an escape
// inside quotes, the daemon literally), so names holding those two could
// never match on both sides.
bool event_name_ok(const char *event);

// The outbox (outbox.cpp).
int post(zelipc *ipc, const char *event, uintptr_t key, unsigned flags, const void *payload, size_t len);
// Sends one signal (member) with the event's name and a byte array;
// sd-bus's result.
int send_message(zelipc *ipc, const char *member, const char *event, const void *bytes, size_t len);
int post_made(zelipc *ipc, const char *event, uintptr_t key, zelipc_make_fn make);
// The outbox's copy of an event name posted before (checked then), or null.
const char *interned_name(const outbox &o, const char *event);
// Makes the payload of the key's waiting event, if it is still to be made.
void settle(zelipc *ipc, uintptr_t key);
// Hands waiting events to sd-bus while its write queue is short.
void flush(zelipc *ipc);
// Sends what waits in the outbox and in sd-bus within `usec`; the bus is
// processed meanwhile (handlers must not run: subscriptions dropped, or
// the channel closing).
void drain_outbox(zelipc *ipc, uint64_t usec);
// At close: sends what waits within `usec`, then frees the outbox.
void close_outbox(zelipc *ipc, uint64_t usec);
void on_prepare(uv_prepare_t *p);
uint64_t now_usec();

}  // namespace zvrt::ipc
