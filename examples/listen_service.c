/* listen_service: a service that keeps its TCP port reachable from outside.
 *
 * It listens on a TCP port (the argument, default 8080; 0 takes any free
 * one) with the runtime's socket layer and attaches the socket: from then
 * on the library keeps the port's inbound mapping with the PCP server of
 * the server list (/var/tmp/pcpserver, written for example by
 * "pcpc server set 127.0.0.1"), renews it and follows changes of the list.
 * The status callback prints the external endpoint whenever the mapping
 * is granted. Ctrl-C (or SIGTERM) deletes the mapping with a lifetime-0
 * request and ends the program once the server has answered.
 *
 *   pcpsim &                       # a PCP server on 127.0.0.1
 *   pcpc server set 127.0.0.1      # the server list names it
 *   listen_service 8080
 */
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <zorivazed/pcp.h>
#include <zvrt/zvrt.h>

static void on_status(csock *sk, pcpitem *item, pcpresult result) {
  inaddr external;
  uint16_t port;
  (void)sk;
  if (pcpc_item_get_external(item, &external, &port) == 0)
    printf("reachable from outside at %s:%u\n", csock_inaddr2str(&external, 0), port);
  else
    printf("mapping not granted: %s\n", pcpresult2str(result));
  fflush(stdout);
}

/* A renewed mapping with another external endpoint. */
static void on_changed(csock *sk, pcpitem *item) {
  on_status(sk, item, PCPRESULT_OK);
}

static void on_accept(csock *listener, void *arg, csock *conn) {
  (void)listener, (void)arg;
  csock_printf(conn, "hello from listen_service\n");
  csock_close(conn, 0);
}

int main(int argc, char **argv) {
  unsigned long wanted = argc > 1 ? strtoul(argv[1], NULL, 10) : 8080;
  if (wanted > 65535) {
    fprintf(stderr, "listen_service: no such port: %s\n", argv[1]);
    return 2;
  }
  /* Ctrl-C and SIGTERM arrive on a file descriptor beside the loop's. */
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, NULL);
  int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);

  if (sigfd < 0 || libpcp_init(0) < 0) {
    fprintf(stderr, "listen_service: no signal descriptor, or the server list can't be used\n");
    return 1;
  }
  csock_sockaddr any = {0};
  csock_sockaddr_set_family(&any, AF_INET);
  csock_sockaddr_set_port(&any, (uint16_t)wanted);
  csock *listener = csock_streamserver(&any, 0, on_accept, NULL, NULL);
  if (listener == NULL) return 1;
  inaddr bound;
  uint16_t port = 0;
  csock_getsockinaddr(listener, &bound, &port);
  printf("listening on TCP port %u\n", port);

  int r = pcpcsock_open_incoming(listener, "listen_service", 0, 0, on_status, on_changed);
  if (r < 0) {
    fprintf(stderr, "listen_service: the socket can't be attached (%d)\n", r);
    return 1;
  }
  if (r == 1) printf("no PCP server in the server list yet: the mapping follows once there is one\n");
  pcpcsock_activate(listener);
  fflush(stdout);

  int stopping = 0;
  for (;;) {
    struct pollfd fds[2] = {{zvrt_loop_fd(), POLLIN, 0}, {sigfd, POLLIN, 0}};
    poll(fds, 2, zvrt_loop_timeout());
    if (!stopping && (fds[1].revents & POLLIN) != 0) {
      struct signalfd_siginfo info;
      if (read(sigfd, &info, sizeof info) < 0) break;
      printf("interrupted: deleting the mapping\n");
      fflush(stdout);
      stopping = 1;
      pcpcsock_close(listener); /* lifetime-0 requests for the socket's mappings */
      libpcp_prepare_exit();    /* and for whatever else the library holds */
    }
    zvrt_loop_run_once();
    if (stopping && libpcp_all_items_gone()) break;
  }
  csock_close(listener, 0);
  libpcp_exit();
  printf("mapping deleted\n");
  return 0;
}
