/* Uses the installed library: initialise it, allocate a MAP item on a
 * socket context, print what it is. */
#include <stdio.h>
#include <zorivazed/pcp.h>

static void on_status(pcpitem *item, pcpresult result) {
  (void)item, (void)result;
}
static void on_deleted(pcpitem *item, pcpresult result) {
  (void)item, (void)result;
}

int main(void) {
  inaddr server;
  if (csock_str2inaddr("127.0.0.1", &server) != 0 || libpcp_init(0) < 0) return 1;
  pcpc_ctx *ctx = pcpc_create_sk(&server, 0);
  pcpitem *item = ctx ? pcpc_map_alloc(ctx, 6, NULL, 8080, NULL, 0, 0, 0, on_status, NULL, on_deleted) : NULL;
  if (!item) return 1;
  printf("MAP %s port 8080: %s\n", pcpitemtype2str(pcpc_item_get_itemtype(item)), pcpc_item_get_desc(item));
  pcpc_destroy(ctx);
  libpcp_exit();
  return 0;
}
