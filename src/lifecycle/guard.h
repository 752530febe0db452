// Code that calls back into the caller in the middle of a transition and
// goes on with the item afterwards holds a watch on it: the watch tells
// whether the item ended (and its record went away) during the callback.
#pragma once

#include "core/records.h"

class pcpc_item_watch {
 public:
  explicit pcpc_item_watch(const pcpitem *item);
  ~pcpc_item_watch();
  pcpc_item_watch(const pcpc_item_watch &) = delete;
  pcpc_item_watch &operator=(const pcpc_item_watch &) = delete;

  // True once the item was released while the watch was held.
  bool gone() const { return gone_; }

 private:
  friend void pcpc_item_watch_end(const pcpitem *item);
  const pcpitem *item_;
  pcpc_item_watch *outer_;
  bool gone_ = false;
};

// Tells every watch held on the item that its record is about to go away.
void pcpc_item_watch_end(const pcpitem *item);
