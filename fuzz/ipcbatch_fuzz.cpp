// Fuzz target of the reader of packed event batches (the payloads of one
// bus message, each behind its length). The reader is internal to the
// runtime: its header is compiled in.
//
// Checks beyond "no crash": every payload lies inside the input, in order
// and without gaps; the reader stops only at the end or at a length that
// runs past it; writing the payloads read gives the bytes read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipc/frames.h"

namespace {

void fail(const char *what) {
  std::fprintf(stderr, "ipcbatch_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace zvrt::ipc;
  size_t at = 0;
  const unsigned char *payload = nullptr;
  size_t len = 0;
  std::vector<unsigned char> again;
  while (next_frame(data, size, &at, &payload, &len)) {
    if (payload != data + again.size() + kFrameHeader) fail("a payload is not where its length ends");
    if (at > size || payload + len != data + at) fail("a payload runs past the input");
    size_t off = again.size();
    again.resize(off + kFrameHeader + len);
    put_frame_header(again.data() + off, len);
    if (len != 0) std::memcpy(again.data() + off + kFrameHeader, payload, len);
  }
  if (at != again.size()) fail("the reader skipped bytes");
  if (at < size && size - at >= kFrameHeader) {
    const unsigned char *h = data + at;
    size_t n = size_t{h[0]} << 24 | size_t{h[1]} << 16 | size_t{h[2]} << 8 | size_t{h[3]};
    if (n <= size - at - kFrameHeader) fail("the reader stopped before a whole payload");
  }
  if (at != 0 && std::memcmp(again.data(), data, at) != 0) fail("written again the payloads differ");
  return 0;
}
