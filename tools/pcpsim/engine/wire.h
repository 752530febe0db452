// Checked big-endian cursors over datagrams. Every read and write checks
// the room left; nothing is ever cast onto a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pcpsim {

// Reads fields front to back; a read that does not fit fails, leaves the
// output untouched and keeps the position.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t offset() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  bool u8(uint8_t &v) {
    if (remaining() < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool u16(uint16_t &v) {
    if (remaining() < 2) return false;
    v = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t &v) {
    if (remaining() < 4) return false;
    v = static_cast<uint32_t>(bytes_[pos_]) << 24 | static_cast<uint32_t>(bytes_[pos_ + 1]) << 16 |
        static_cast<uint32_t>(bytes_[pos_ + 2]) << 8 | static_cast<uint32_t>(bytes_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  template <size_t N>
  bool bytes(std::array<uint8_t, N> &out) {
    if (remaining() < N) return false;
    for (size_t i = 0; i < N; ++i) out[i] = bytes_[pos_ + i];
    pos_ += N;
    return true;
  }
  bool bytes(size_t n, std::vector<uint8_t> &out) {
    if (remaining() < n) return false;
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
               bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Appends fields to a growing datagram.
class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  // Zero bytes up to the next multiple of 4.
  void pad4() {
    while (out_.size() % 4 != 0) out_.push_back(0);
  }

  size_t size() const { return out_.size(); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Writes a big-endian number into an existing buffer; false when it does
// not fit.
inline bool put_u16(std::span<uint8_t> buf, size_t at, uint16_t v) {
  if (at > buf.size() || buf.size() - at < 2) return false;
  buf[at] = static_cast<uint8_t>(v >> 8);
  buf[at + 1] = static_cast<uint8_t>(v);
  return true;
}
inline bool put_u32(std::span<uint8_t> buf, size_t at, uint32_t v) {
  if (at > buf.size() || buf.size() - at < 4) return false;
  for (size_t i = 0; i < 4; ++i) buf[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return true;
}

}  // namespace pcpsim
