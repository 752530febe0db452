// The diagnostic command "show pcpinfo" of the library "zorivazed".
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/state.h"
#include "items/item.h"
#include "reports/diag.h"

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
  auto *conn = static_cast<csock *>(arg);
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  if (static_cast<size_t>(n) < sizeof text) return csock_printf(conn, "%s", text);
  // Long texts (a description) get a buffer of their own.
  auto *big = static_cast<char *>(zv_malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) {
    errmsg("libpcp_show_pcpinfo: no memory for %d bytes of text", n);
    return csock_printf(conn, "%s", text);
  }
  va_start(ap, fmt);
  vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  int r = csock_printf(conn, "%s", big);
  zv_free(big);
  return r;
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

int libpcp_show_pcpinfo(void *, csock *conn) {
  aicmd_reply(conn, 225, "pcpinfo follows.");
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return 0;
  libpcp_print_groups(st, csock_out, conn);
  if (st->ctx_v4 != nullptr) pcpc_dump(st->ctx_v4, csock_out, conn);
  if (st->ctx_v6 != nullptr) pcpc_dump(st->ctx_v6, csock_out, conn);
  return 0;
}
