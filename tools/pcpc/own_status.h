// The status records of the items on pcpc's own server context (-s).
//
// When a listener registers, the library asks every process for the status
// of all its items, but it answers only for the items of its own contexts
// (those of the server list). The items of a context made with
// pcpc_create_sk are left out, so pcpc answers for them itself, on a bus
// channel of its own named like the library's.
#pragma once

#include <zorivazed/pcp.h>

#include <vector>

namespace pcpc {

// What the status record of one item reports.
struct OwnItem {
  const pcpitem *item;
  pcpitemstate state;
  pcpresult result;  // error records
};

using OwnItemLister = std::vector<OwnItem> (*)();

// Starts answering the status requests with the records of lister's items;
// false when no bus can be reached (nothing to answer then).
bool own_status_start(OwnItemLister lister);
void own_status_stop();

}  // namespace pcpc
