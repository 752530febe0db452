// The report of a context and all its items.
#include <arpa/inet.h>

#include "core/records.h"

namespace {

struct printer {
  zvrt_printf_fn out;
  void *arg;
};

int show_one(pcpitem *item, void *arg) {
  auto *p = static_cast<printer *>(arg);
  pcpc_item_show(item, p->out, p->arg);
  return 0;
}

}  // namespace

void pcpc_dump(pcpc_ctx *ctx, zvrt_printf_fn out, void *arg) {
  out(arg, "CTX %s max_lifetime %lu %s :%hu", ctx->family == 2 ? "AF_INET" : "AF_INET6",
      static_cast<unsigned long>(ctx->max_lifetime), pcpaddr2str(&ctx->local_addr),
      static_cast<unsigned short>(ntohs(ctx->local_port)));
  if (ctx->proxy) out(arg, " proxy");
  out(arg, "\n\n");
  printer p{out, arg};
  pcpc_walk_items(ctx, show_one, &p);
  out(arg, "\n");
}
