// The diagnostic command "show pcpinfo" of the library "zorivazed".
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frame/diag.h"
#include "frame/state.h"

namespace {

// The group hooks keep no state.
int show_open_hook(void **slot) {
  static int token;
  *slot = &token;
  return 0;
}

void show_close_hook(void **slot) {
  *slot = nullptr;
}

const aicmd_command show_commands[] = {
    {"pcpinfo", libpcp_show_pcpinfo, "show pcpinfo", -1, {nullptr, nullptr, nullptr}},
};

const aicmd_group command_groups[] = {
    {"show", show_commands, 1, show_open_hook, show_close_hook, {nullptr, nullptr, nullptr}},
};

int csock_out(void *arg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int csock_out(void *arg, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  return csock_printf(static_cast<csock *>(arg), "%s", text);
}

}  // namespace

const aicmd_library libpcp_cmdtable = {"zorivazed", {nullptr, nullptr}, command_groups, 1};

void libpcp_print_groups(const libpcp_state *st, zvrt_printf_fn out, void *arg) {
  bool any = false;
  size_t width = 0;
  for (const pcpc_group *bucket : st->groups) {
    for (const pcpc_group *g = bucket; g != nullptr; g = g->next) {
      size_t len = std::strlen(g->name) + 1;
      if (!any) {
        out(arg, "\nGroups:");
        width = len;
        any = true;
      } else {
        width += len;
        if (width > 60) {
          out(arg, "\n       ");
          width = len;
        }
      }
      out(arg, " %s", g->name);
    }
  }
  if (any) out(arg, "\n\n");
}

// The reports of the contexts and their items join the group list once
// they are built; until then the command answers the status line and the
// group list.
int libpcp_show_pcpinfo(void *, csock *conn) {
  aicmd_reply(conn, 225, "pcpinfo follows.");
  if (libpcp_state *st = libpcp_get_state()) libpcp_print_groups(st, csock_out, conn);
  return 0;
}
