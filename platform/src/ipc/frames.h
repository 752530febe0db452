// The payloads of a packed batch: one byte array holding each payload
// behind its length (4 bytes, most significant first). Written by the
// outbox (outbox.cpp), read by the signal handler (notify.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvrt::ipc {

constexpr size_t kFrameHeader = 4;

// Writes the length before a payload of `len` bytes at `at`.
inline void put_frame_header(unsigned char *at, size_t len) {
  const auto l = static_cast<uint32_t>(len);
  at[0] = static_cast<unsigned char>(l >> 24);
  at[1] = static_cast<unsigned char>(l >> 16);
  at[2] = static_cast<unsigned char>(l >> 8);
  at[3] = static_cast<unsigned char>(l);
}

// The next payload of the block from *at: true with *payload and *len set
// and *at moved behind it; false at the end of the block or at a length
// that runs past it (then *at stays before that length).
inline bool next_frame(const unsigned char *block, size_t size, size_t *at, const unsigned char **payload,
                       size_t *len) {
  if (*at > size || size - *at < kFrameHeader) return false;
  const unsigned char *h = block + *at;
  size_t n = size_t{h[0]} << 24 | size_t{h[1]} << 16 | size_t{h[2]} << 8 | size_t{h[3]};
  if (n > size - *at - kFrameHeader) return false;
  *payload = h + kFrameHeader;
  *len = n;
  *at += kFrameHeader + n;
  return true;
}

}  // namespace zvrt::ipc
