// The process-wide ring of seven text buffers shared by the address and
// result-code texts. Only its rotation is locked: a text is valid until
// six further uses of the ring, by any thread.
#include "items/item.h"

namespace {

char ring[PCPC_TEXTRING_COUNT][PCPC_TEXTRING_SIZE];
unsigned current = 0;  // the buffer handed out last; guarded by csock_tmpbuf_lock

}  // namespace

char *pcpc_textring_next() {
  csock_tmpbuf_lock();
  current = (current + 1) % PCPC_TEXTRING_COUNT;
  char *buf = ring[current];
  csock_tmpbuf_unlock();
  return buf;
}
