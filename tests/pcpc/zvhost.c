/* A small C program that uses the library as a service would: each of its
 * threads initialises the library on its own loop, keeps one mapping of
 * the server list's IPv4 server and runs until killed.
 *   zvhost PORT [PORT ...]   one thread per port (the first is the main one)
 * Prints "pid N" once, then "thread T port P" for each thread and "active
 * P" when its mapping is active. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

static void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pthread_mutex_lock(&out_lock);
  vprintf(fmt, ap);
  fflush(stdout);
  pthread_mutex_unlock(&out_lock);
  va_end(ap);
}

static void on_status(pcpitem *item, pcpresult result) {
  uint16_t port = 0;
  inaddr addr;
  if (result != PCPRESULT_OK) return;
  pcpc_item_get_internal(item, &addr, &port);
  say("active %u\n", (unsigned)port);
}

static void on_deleted(pcpitem *item, pcpresult result) {
  (void)item;
  (void)result;
}

static void *serve(void *arg) {
  long port = (long)(intptr_t)arg;
  pcpc_ctx *ctx;
  pcpitem *item;
  if (libpcp_init(0) != 0 || (ctx = libpcp_get_ctx_for_family(2)) == NULL) {
    fprintf(stderr, "zvhost: no IPv4 server in the server list\n");
    exit(1);
  }
  item = pcpc_map_alloc(ctx, 6, NULL, (uint16_t)port, NULL, 0, 0, 0, on_status, NULL, on_deleted);
  if (item == NULL) exit(1);
  pcpc_item_set_desc(item, "host web", 8);
  say("thread %ld port %ld\n", (long)gettid(), port);
  pcpc_item_activate(item);
  zvrt_loop_run();
  return NULL;
}

int main(int argc, char **argv) {
  int i;
  if (argc < 2) {
    fprintf(stderr, "usage: zvhost PORT [PORT ...]\n");
    return 64;
  }
  say("pid %ld\n", (long)getpid());
  for (i = 2; i < argc; i++) {
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void *)(intptr_t)atol(argv[i])) != 0) return 1;
  }
  serve((void *)(intptr_t)atol(argv[1]));
  return 0;
}
