// The command registry of the process and the per-thread side of it.
//
// Threads register command tables; the process serves them on one Unix
// stream socket, <socket dir>/<program>-<pid>.ctl, from the loop of one
// thread, the "serving thread": the thread whose registration is the
// oldest of those still in place. So when several threads register the
// same table, the one that registered first answers the commands, with its
// own handlers and state. When it unregisters (or ends), the thread with
// the next oldest registration takes the socket over; it is woken through
// a uv_async of its own loop and opens the socket there.
#pragma once

#include <uv.h>

#include "zvrt/aicmd.h"
#include "zvrt/timer.h"

namespace zvrt::aicmd {

struct session;

// Zero-filled per-thread block.
struct thread_side {
  uv_async_t *wake;  // set on the first registration of the thread
  csock *listener;   // while the thread serves
  char path[108];    // of the listening socket
  session *sessions;
  unsigned nsessions;
  bool ended;  // the thread is gone: nobody may wake it any more
};

// The calling thread's block (never null).
thread_side *side();

// What a command line resolved to.
struct found {
  const aicmd_group *group;
  const aicmd_command *command;
};

// Looks the line's words up in the tables the calling thread registered:
// "<group> <command>" or "<library> <group> <command>". false when none.
bool lookup(const char *const *words, int nwords, found *out);
// Writes one usage line per command of the calling thread's tables.
void list_usage(csock *conn);

// A new connection on the thread's listening socket (session.cpp).
void on_accept(csock *listener, void *arg, csock *conn);
// Closes every session of the thread.
void close_sessions(thread_side *t);

}  // namespace zvrt::aicmd
