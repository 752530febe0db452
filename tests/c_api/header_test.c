/* The public header from C11: compiles with -std=c11 -pedantic and the
 * functions behave as documented. Returns the number of failed checks. */
#include <stdio.h>
#include <string.h>
#include <zorivazed/pcp.h>
#include <zvrt/csock.h>

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static int count_items(pcpitem *item, void *arg) {
  (void)item;
  ++*(int *)arg;
  return 0;
}

/* The attachment callbacks take the runtime's socket type. */
static void on_sock_status(csock *sk, pcpitem *item, pcpresult result) {
  (void)sk, (void)item, (void)result;
}
static void on_sock_changed(csock *sk, pcpitem *item) {
  (void)sk, (void)item;
}

int main(void) {
  inaddr in;
  pcpaddr p;
  inaddr back;
  pcpc_group *g;
  int visited = 0;

  memset(&in, 0, sizeof in);
  in.family = 2;
  in.a.ip4 = 0xC0000201u; /* 192.0.2.1 */
  CHECK(inaddr2pcpaddr(2, &in, &p) == 0);
  CHECK(p.b[10] == 0xFF && p.b[11] == 0xFF && p.b[12] == 192 && p.b[15] == 1);
  CHECK(strcmp(pcpaddr2str(&p), "[192.0.2.1]") == 0);
  pcpaddr2inaddr(&p, &back);
  CHECK(back.family == 2 && back.a.ip4 == in.a.ip4);
  CHECK(inaddr2pcpaddr(10, &in, &p) == -1);

  CHECK(strcmp(pcpitemtype2str(PCPITEMTYPE_VOIP), "VOIP") == 0);
  CHECK(pcpitemtype2prio(PCPITEMTYPE_LETSENCRYPT) == 8);
  CHECK(strcmp(pcpresult2str(PCPRESULT_SHUTDOWN), "shutdown") == 0);
  CHECK(INFINITE_LIFETIME == 0x0AFFFFFFu);

  CHECK(libpcp_init_called() == 0);
  CHECK(libpcp_get_ctx_for_family(2) == NULL);
  CHECK(libpcp_get_local_address(10, &back) == -1);
  CHECK(libpcp_walk_items(count_items, &visited) == 0 && visited == 0);
  CHECK(libpcp_all_items_gone() == 1);

  g = pcpc_get_group("c11");
  CHECK(g != NULL && strcmp(pcpc_grpname(g), "c11") == 0);
  CHECK(pcpc_get_group("c11") == g);
  CHECK(pcpc_map_alloc(NULL, 17, &in, 1, NULL, 0, 60, 0, NULL, NULL, NULL) == NULL);

  {
    csock_sockaddr any;
    csock *sk;
    pcpcsock_status_cb status_cb = on_sock_status;
    pcpcsock_changed_cb changed_cb = on_sock_changed;
    memset(&any, 0, sizeof any);
    csock_sockaddr_set_family(&any, 2);
    sk = csock_dgramserver(&any, 2048, 0, NULL, NULL, NULL, NULL);
    CHECK(sk != NULL);
    /* Not initialised: refused, nothing attached. */
    CHECK(pcpcsock_open_incoming(sk, "c11", 0, 0, status_cb, changed_cb) == -1);
    CHECK(pcpcsock_exists(sk) == 0);
    CHECK(pcpcsock_get_ifacenr_for_ip4(sk) == -1);
    CHECK(pcpcsock_get_itemtype(sk) == PCPITEMTYPE_PCP);
    csock_close(sk, 0);
  }

  libpcp_exit();
  return failures;
}
