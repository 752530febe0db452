#include "lifecycle/guard.h"

namespace {
// Innermost watch of the thread; watches nest with the callbacks.
thread_local pcpc_item_watch *innermost = nullptr;
}  // namespace

pcpc_item_watch::pcpc_item_watch(const pcpitem *item) : item_(item), outer_(innermost) {
  innermost = this;
}

pcpc_item_watch::~pcpc_item_watch() {
  innermost = outer_;
}

void pcpc_item_watch_end(const pcpitem *item) {
  for (pcpc_item_watch *w = innermost; w; w = w->outer_)
    if (w->item_ == item) w->gone_ = true;
}
