// The context notify callbacks: (family, 0) when a family gets a context,
// (family, 1) when it loses it.
#include "core/state.h"

int libpcp_register_ctx_notifycb(libpcp_ctx_notify_cb cb) {
  libpcp_state *st = libpcp_get_state();
  if (cb == nullptr || st == nullptr) return -1;
  auto *node = static_cast<libpcp_cbnode *>(zv_calloc(1, sizeof(libpcp_cbnode)));
  if (node == nullptr) return -1;
  node->callback = reinterpret_cast<void (*)(void)>(cb);
  libpcp_cbnode **tail = &st->ctx_notify_cbs;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return 0;
}

int libpcp_unregister_ctx_notifycb(libpcp_ctx_notify_cb cb) {
  libpcp_state *st = libpcp_get_state();
  if (st == nullptr) return -1;
  auto stored = reinterpret_cast<void (*)(void)>(cb);
  for (libpcp_cbnode **p = &st->ctx_notify_cbs; *p != nullptr; p = &(*p)->next) {
    libpcp_cbnode *node = *p;
    if (node->callback != stored) continue;
    *p = node->next;
    zv_free(node);
    return 0;
  }
  return -1;
}
