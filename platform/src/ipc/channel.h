// A thread's IPC channel: its own connection to the D-Bus bus, driven from
// the thread's libuv loop, and the events it is subscribed to.
//
// On the bus an event is the broadcast signal
//   path      kPathPrefix + "/" + the channel's name (sd_bus_path_encode),
//             so the sender's identity shows in bus monitors
//   interface kInterface, member kMember
//   body      "say": the event's name, then its payload as a byte array
// A subscription is one match rule on interface, member and arg0 = the
// event's name, so the bus daemon delivers a channel only the events it
// subscribed to, also those its own process sends.
#pragma once

#include <pthread.h>
#include <systemd/sd-bus.h>
#include <uv.h>

#include "zvrt/ipc.h"

namespace zvrt::ipc {

constexpr const char *kPathPrefix = "/org/zorivazed/ipc";
constexpr const char *kInterface = "org.zorivazed.Ipc1";
constexpr const char *kMember = "Event";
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

}  // namespace zvrt::ipc

struct zelipc {
  zelipc *next;  // the thread's channels
  pthread_t owner;
  sd_bus *bus;
  uv_poll_t *poll;  // own blocks: libuv closes them later than the channel
  uv_timer_t *timer;
  int poll_events;  // the UV_* events the poll waits for
  char *name;
  char *path;  // the signals' object path (from sd-bus: free())
  zvrt::ipc::subscription *subs;
  unsigned busy;  // > 0 while the bus dispatches into handlers
  bool doomed;    // destroyed while busy: finished when the dispatch ends
  bool lost;      // the connection is gone; every call fails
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

}  // namespace zvrt::ipc
