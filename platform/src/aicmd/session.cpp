// Sessions on the command socket: one command line per connection, its
// reply, the end mark.
//
// Protocol (see aicmd.h): the client sends one line; the reply is the
// status line "<code> <text>\n", the command's text, and one NUL byte that
// ends the reply. The server then waits for the client to close (so no
// reply is cut short by an early close) and closes an idle connection
// after kIdleSecs. Codes of the registry itself:
//   200  "help" (the usage of every command) or a handler that wrote no
//        status line
//   500  empty, unknown or over-long command line
//   550  the command failed (its group's open hook refused, or the handler
//        returned a negative value without a status line)
#include <cstring>

#include "aicmd/registry.h"
#include "zvrt/filestr.h"
#include "zvrt/log.h"
#include "zvrt/mem.h"

namespace zvrt::aicmd {

namespace {

constexpr size_t kMaxLine = 1024;
constexpr unsigned kMaxSessions = 16;
constexpr unsigned long kIdleSecs = 30;
constexpr int kMaxWords = 16;
constexpr const char *kKey = "aicmd";

}  // namespace

struct session {
  session *next;
  thread_side *t;
  csock *conn;
  ctimer *idle;
  size_t len;
  bool replied;  // the status line went out
  bool done;     // the reply is complete; input is ignored
  bool running;  // inside the handler
  bool closed;   // the connection closed meanwhile
  char line[kMaxLine + 1];
};

namespace {

void unlink_session(session *s) {
  for (session **p = &s->t->sessions; *p != nullptr; p = &(*p)->next) {
    if (*p == s) {
      *p = s->next;
      s->t->nsessions--;
      return;
    }
  }
}

void on_closed(csock *, void *data) {
  auto *s = static_cast<session *>(data);
  s->closed = true;
  s->conn = nullptr;
  unlink_session(s);
  ctimer_free_internal(&s->idle, 2);
  if (!s->running) zv_free(s);
}

void on_idle(ctimer *, void *data) {
  auto *s = static_cast<session *>(data);
  csock_close(s->conn, CSOCK_REASON_CLOSED);  // frees the session
}

void status(session *s, int code, const char *text) {
  aicmd_reply(s->conn, code, text);
}

void end_reply(session *s) {
  static const char kEnd = 0;
  csock_stream_write(s->conn, &kEnd, 1);
  s->done = true;
}

void run(session *s) {
  size_t n = s->len;
  if (n > 0 && s->line[n - 1] == '\r') s->line[--n] = 0;
  stringlist *words = stringlist_split(s->line, " \t");
  const char *argv[kMaxWords];
  int argc = 0;
  for (stringlist *w = words; w != nullptr && argc < kMaxWords; w = w->next) argv[argc++] = w->text;
  found f{};
  if (argc == 0) {
    status(s, 500, words == nullptr && s->line[0] != 0 ? "out of memory" : "empty command");
  } else if (argc == 1 && std::strcmp(argv[0], "help") == 0) {
    status(s, 200, "commands follow.");
    list_usage(s->conn);
  } else if (!lookup(argv, argc, &f)) {
    csock_printf(s->conn, "500 unknown command: %s\n", s->line);
    s->replied = true;
  } else {
    void *token = nullptr;
    if (f.group->open_hook != nullptr && f.group->open_hook(&token) != 0) {
      status(s, 550, "command not available");
    } else {
      s->running = true;
      int rc = f.command->handler(token, s->conn);
      s->running = false;
      if (f.group->close_hook != nullptr) f.group->close_hook(&token);
      if (s->closed) {  // closed from inside the handler
        stringlist_free(&words);
        zv_free(s);
        return;
      }
      if (!s->replied) status(s, rc < 0 ? 550 : 200, rc < 0 ? "command failed" : "ok");
    }
  }
  stringlist_free(&words);
  end_reply(s);
}

void on_read(csock *, void *data, const uint8_t *buf, size_t len) {
  auto *s = static_cast<session *>(data);
  for (size_t i = 0; i < len && !s->done; i++) {
    if (buf[i] == '\n') {
      s->line[s->len] = 0;
      run(s);
      return;
    }
    if (s->len == kMaxLine) {
      status(s, 500, "command line too long");
      end_reply(s);
      return;
    }
    s->line[s->len++] = static_cast<char>(buf[i] != 0 ? buf[i] : ' ');
  }
}

}  // namespace

void on_accept(csock *, void *arg, csock *conn) {
  auto *t = static_cast<thread_side *>(arg);
  if (t->nsessions >= kMaxSessions) {
    csock_close(conn, CSOCK_REASON_CLOSED);
    return;
  }
  auto *s = static_cast<session *>(zv_calloc(1, sizeof(session)));
  if (s == nullptr || csock_set_userdata(conn, kKey, s) < 0) {
    zv_free(s);
    csock_close(conn, CSOCK_REASON_CLOSED);
    return;
  }
  if (csock_push_closecb(conn, on_closed, s) < 0) {
    csock_unset_userdata(conn, kKey);
    zv_free(s);
    csock_close(conn, CSOCK_REASON_CLOSED);
    return;
  }
  s->t = t;
  s->conn = conn;
  s->next = t->sessions;
  t->sessions = s;
  t->nsessions++;
  csock_stream_set_reader(conn, on_read, s);
  if (ctimer_setup_internal(nullptr, &s->idle, 2, 0, kIdleSecs, 1, on_idle, s, 0, 0) < 0)
    csock_close(conn, CSOCK_REASON_CLOSED);
}

void close_sessions(thread_side *t) {
  while (t->sessions != nullptr) {
    session *s = t->sessions;
    csock_close(s->conn, CSOCK_REASON_CLOSED);
    if (t->sessions == s) {  // a close that ran no callback
      unlink_session(s);
      ctimer_free_internal(&s->idle, 2);
      zv_free(s);
    }
  }
}

}  // namespace zvrt::aicmd

using namespace zvrt::aicmd;

extern "C" ZVRT_API int aicmd_reply(csock *conn, int code, const char *text) {
  auto *s = conn != nullptr ? static_cast<session *>(csock_get_userdata(conn, "aicmd")) : nullptr;
  if (s == nullptr) {
    bugmsg("aicmd_reply: not a command connection");
    return -1;
  }
  if (s->replied) {
    bugmsg("aicmd_reply: %d: the reply has its status line already", code);
    return -1;
  }
  s->replied = true;
  if (text == nullptr) text = "";
  int len = static_cast<int>(std::strcspn(text, "\r\n"));
  return csock_printf(conn, "%d %.*s\n", code, len, text) < 0 ? -1 : 0;
}
