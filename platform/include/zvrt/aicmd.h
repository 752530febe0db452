/* Registry of diagnostic commands, served on a Unix stream socket of the
 * process ("/run/zorivazed/<program>-<pid>.ctl").
 *
 * Protocol: a client connects and sends one command line, "<group>
 * <command>" (or "<library> <group> <command>"; "help" lists the usage of
 * every command). The reply is the status line "<code> <text>\n", then the
 * command's text, then one NUL byte that ends the reply; the client then
 * closes. The registry's own codes: 200 help or a handler that sent no
 * status line, 500 an empty, unknown or over-long line, 550 a failed
 * command.
 *
 * Several threads may register the same table: the commands are answered
 * on the loop of the thread whose registration is the oldest still in
 * place, with its handlers; when it unregisters, the next takes over. */
#ifndef ZVRT_AICMD_H
#define ZVRT_AICMD_H

#include <stdio.h>

#include "zvrt/csock.h"
#include "zvrt/export.h"

ZVRT_BEGIN_DECLS

/* Handler: (first argument, connection); answers with aicmd_reply and
 * csock_printf. The first argument is the token the group's open hook
 * stored (null without an open hook); the close hook gets it back after
 * the handler. A non-zero result of the open hook refuses the command. */
typedef int (*aicmd_handler)(void *arg, csock *conn);

typedef struct aicmd_command {
  const char *name;
  aicmd_handler handler;
  const char *usage;
  int level;
  void *reserved[3];
} aicmd_command;

typedef struct aicmd_group {
  const char *name;
  const aicmd_command *commands;
  int ncommands;
  int (*open_hook)(void **slot);   /* stores a token into *slot; 0 */
  void (*close_hook)(void **slot); /* stores null into *slot */
  void *reserved[3];
} aicmd_group;

typedef struct aicmd_library {
  const char *name;
  void *reserved[2];
  const aicmd_group *groups;
  int ngroups;
} aicmd_library;

ZVRT_API int aicmd_register_library(const aicmd_library *lib);
ZVRT_API int aicmd_unregister_library(const aicmd_library *lib);
/* The reply's status line; 0 or -1. */
ZVRT_API int aicmd_reply(csock *conn, int code, const char *text);
/* Directory of the command sockets (default "/run/zorivazed"; the
 * environment variable ZVRT_CMD_DIR overrides it, for tests). */
ZVRT_API const char *aicmd_socket_dir(void);
/* Client: sends `command` to the process named by `target` (a pid or a
 * program name) and copies the reply to `out`; the reply code, or -1. */
ZVRT_API int aicmd_client_run(const char *target, const char *command, FILE *out);

ZVRT_END_DECLS

#endif
