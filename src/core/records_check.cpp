// Layout facts the wire format and the public header rely on.
#include "core/records.h"

static_assert(sizeof(pcpaddr) == 16, "pcpaddr is 16 bytes");
static_assert(sizeof(((pcpitem *)nullptr)->nonce) == 12, "the nonce is 96 bits");
