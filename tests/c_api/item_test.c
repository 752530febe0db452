/* One item driven through the public header from C11, against a pcpsim
 * child process over a real socket: a context, the callbacks, a walk,
 * activation, the server's answer, deletion and the deleted callback run
 * exactly once. Once over IPv4 (127.0.0.1) and once over IPv6 (::1).
 *
 * Usage: t_c_api_item PCPSIM_BINARY. Returns the number of failed checks.
 * As root the test runs in a network and mount namespace of its own (lo
 * only, a private /var/tmp), so the fixed port 5351 on ::1 and 127.0.0.1
 * is not shared with tests that run beside it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zorivazed/pcp.h>
#include <zvrt/addr.h>
#include <zvrt/loop.h>

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* What the callbacks saw. */
static int status_calls;
static pcpresult last_status = PCPRESULT_ERROR;
static int deleted_calls;
static pcpresult deleted_result = PCPRESULT_ERROR;
static pcpitem *deleted_item;

static void on_status(pcpitem *item, pcpresult result) {
  (void)item;
  ++status_calls;
  last_status = result;
}

static void on_deleted(pcpitem *item, pcpresult result) {
  ++deleted_calls;
  deleted_result = result;
  deleted_item = item;
}

static int count_items(pcpitem *item, void *arg) {
  (void)item;
  ++*(int *)arg;
  return 0;
}

static int got_status(void *arg) {
  (void)arg;
  return status_calls > 0;
}

static int got_deleted(void *arg) {
  (void)arg;
  return deleted_calls > 0;
}

/* A private network (lo up) and /var/tmp where the process may make them. */
static void isolate(void) {
  int fd;
  struct ifreq ifr;
  if (geteuid() != 0) return;
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return;
  if (mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0)
    mount("zvtest", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=1777");
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
}

/* pcpsim on one address; its event lines come through *out_fd. */
static pid_t start_pcpsim(const char *path, const char *listen, int *out_fd) {
  int out[2];
  pid_t pid;
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    execl(path, path, "--listen", listen, "--lifetime", "30", "--no-multicast", "--no-unicast-announce", (char *)NULL);
    _exit(127);
  }
  close(out[1]);
  *out_fd = out[0];
  return pid;
}

/* Appends what pcpsim printed to buf until needle appears or 20 s of real
 * time pass (a bound for a hung child only, never a timing check). */
static int wait_line(int fd, char *buf, size_t cap, const char *needle) {
  size_t len = strlen(buf);
  int rounds;
  for (rounds = 0; rounds < 200 && !strstr(buf, needle); ++rounds) {
    struct pollfd p = {fd, POLLIN, 0};
    ssize_t n;
    if (poll(&p, 1, 100) <= 0) continue;
    n = read(fd, buf + len, cap - 1 - len);
    if (n <= 0) break;
    len += (size_t)n;
    buf[len] = 0;
  }
  return strstr(buf, needle) != NULL;
}

static void round_trip(const char *pcpsim, int family, const char *server_text, const char *external_text) {
  char out[16384] = "";
  int fd = -1;
  int visited = 0;
  int status;
  pid_t pid;
  inaddr server;
  inaddr external;
  uint16_t eport = 0;
  pcpc_ctx *ctx;
  pcpitem *item;

  status_calls = deleted_calls = 0;
  deleted_item = NULL;
  CHECK(csock_str2inaddr(server_text, &server) == 0 && server.family == family);

  pid = start_pcpsim(pcpsim, server_text, &fd);
  CHECK(pid > 0);
  if (pid <= 0) return;
  CHECK(wait_line(fd, out, sizeof out, "listening"));

  ctx = pcpc_create_sk(&server, 0);
  CHECK(ctx != NULL);
  if (ctx == NULL) goto out;

  item = pcpc_map_alloc(ctx, 6, NULL, 8080, NULL, 0, 60, 0, on_status, NULL, on_deleted);
  CHECK(item != NULL);
  if (item == NULL) goto out;
  CHECK(pcpc_item_is_active(item) == 0);
  CHECK(pcpc_walk_items(ctx, count_items, &visited) == 0 && visited == 1);

  CHECK(pcpc_item_activate(item) >= 0);
  CHECK(zvrt_loop_run_until(got_status, NULL, 20000) == 1);
  CHECK(status_calls == 1 && last_status == PCPRESULT_OK);
  CHECK(pcpc_item_is_active(item) == 1);
  CHECK(pcpc_item_get_external(item, &external, &eport) == 0);
  CHECK(external.family == family && eport == 8080);
  CHECK(strcmp(csock_inaddr2str(&external, 0), external_text) == 0);
  CHECK(wait_line(fd, out, sizeof out, "mapping created"));

  CHECK(pcpc_item_delete(item) == 0);
  CHECK(zvrt_loop_run_until(got_deleted, NULL, 20000) == 1);
  /* A few more turns: the callback must not come twice. */
  zvrt_loop_wait(50);
  zvrt_loop_run_once();
  CHECK(deleted_calls == 1 && deleted_item == item && deleted_result == PCPRESULT_OK);
  visited = 0;
  CHECK(pcpc_walk_items(ctx, count_items, &visited) == 0 && visited == 0);
  CHECK(wait_line(fd, out, sizeof out, "mapping deleted"));

out:
  if (ctx) pcpc_destroy(ctx);
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  close(fd);
  if (failures) fprintf(stderr, "pcpsim said:\n%s", out);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PCPSIM_BINARY\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  isolate();
  round_trip(argv[1], 2, "127.0.0.1", "203.0.113.1");
  round_trip(argv[1], 10, "::1", "2001:db8::1");
  libpcp_exit();
  return failures;
}
