// Releasing an item record with everything it owns.
#pragma once

#include "core/records.h"

// State freeing; runtimes and timer released; out of its list when still
// in one; filters and description freed; the record goes back to the
// "pcpitem" cache. No callback, no publication. The item is gone.
void pcpc_item_release(pcpitem *item);
