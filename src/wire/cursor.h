// Checked cursors over message bytes: every read and write checks the
// remaining length first, numbers are big-endian on the wire, and nothing
// is ever cast onto the buffer (so unaligned and short buffers are safe).
//
// A failed read or write leaves the cursor where it was, sets its failed
// flag and returns false; later calls keep failing, so a sequence of calls
// can be checked once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class pcpc_wcursor {
 public:
  pcpc_wcursor(uint8_t *buf, size_t size) : buf_(buf), size_(size) {}

  size_t pos() const { return pos_; }
  size_t room() const { return failed_ ? 0 : size_ - pos_; }
  bool ok() const { return !failed_; }

  bool u8(uint8_t v) { return put(&v, 1); }
  bool u16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return put(b, 2);
  }
  bool u32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return put(b, 4);
  }
  // Bytes copied as they are (addresses, ports held in network order,
  // the nonce as stored).
  bool bytes(const void *src, size_t n) { return put(src, n); }
  bool zeros(size_t n) {
    if (!reserve(n)) return false;
    std::memset(buf_ + pos_, 0, n);
    pos_ += n;
    return true;
  }

 private:
  bool reserve(size_t n) {
    if (failed_ || n > size_ - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }
  bool put(const void *src, size_t n) {
    if (!reserve(n)) return false;
    if (n) std::memcpy(buf_ + pos_, src, n);
    pos_ += n;
    return true;
  }

  uint8_t *buf_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class pcpc_rcursor {
 public:
  pcpc_rcursor(const uint8_t *buf, size_t len) : buf_(buf), len_(len) {}

  size_t pos() const { return pos_; }
  size_t left() const { return failed_ ? 0 : len_ - pos_; }
  bool ok() const { return !failed_; }

  bool u8(uint8_t *v) { return get(v, 1); }
  bool u16(uint16_t *v) {
    uint8_t b[2];
    if (!get(b, 2)) return false;
    *v = uint16_t(b[0] << 8 | b[1]);
    return true;
  }
  bool u32(uint32_t *v) {
    uint8_t b[4];
    if (!get(b, 4)) return false;
    *v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    return true;
  }
  // Bytes copied as they are.
  bool bytes(void *dst, size_t n) { return get(dst, n); }
  bool skip(size_t n) {
    if (!check(n)) return false;
    pos_ += n;
    return true;
  }
  // A cursor over the next n bytes, which this one passes over; a failed
  // cursor when fewer remain.
  pcpc_rcursor sub(size_t n) {
    if (!check(n)) return pcpc_rcursor(nullptr, 0, true);
    pcpc_rcursor r(buf_ + pos_, n);
    pos_ += n;
    return r;
  }

 private:
  pcpc_rcursor(const uint8_t *buf, size_t len, bool failed) : buf_(buf), len_(len), failed_(failed) {}
  bool check(size_t n) {
    if (failed_ || n > len_ - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }
  bool get(void *dst, size_t n) {
    if (!check(n)) return false;
    if (n) std::memcpy(dst, buf_ + pos_, n);
    pos_ += n;
    return true;
  }

  const uint8_t *buf_;
  size_t len_;
  size_t pos_ = 0;
  bool failed_ = false;
};
