// Bounds-checked reading and length-prefixed writing of TLS wire structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvik::tls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Reads big-endian integers and length-prefixed vectors from a view; every read fails (returns
// false) instead of running past the end, and a failed reader stays failed.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  bool u8(uint8_t& v) { return read(1, v); }
  bool u16(uint16_t& v) { return read(2, v); }
  bool u24(uint32_t& v) { return read(3, v); }
  bool u32(uint32_t& v) { return read(4, v); }
  bool bytes(size_t n, ByteView& out) {
    if (!ok_ || data_.size() - pos_ < n) return fail();
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A vector with a lengthBytes-wide length prefix (1, 2 or 3 bytes).
  bool vec(int lengthBytes, ByteView& out) {
    uint32_t n = 0;
    if (!read(lengthBytes, n)) return false;
    return bytes(n, out);
  }
  bool empty() const { return ok_ && pos_ == data_.size(); }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool ok() const { return ok_; }

 private:
  template <class T>
  bool read(int width, T& v) {
    if (!ok_ || data_.size() - pos_ < static_cast<size_t>(width)) return fail();
    uint64_t x = 0;
    for (int i = 0; i < width; i++) x = (x << 8) | data_[pos_ + i];
    pos_ += width;
    v = static_cast<T>(x);
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }

  ByteView data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends big-endian integers to a byte vector, with length prefixes filled in afterwards.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u24(uint32_t v) { put(v, 3); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Reserves a length prefix of the given width and returns its position for close().
  size_t open(int width) {
    size_t at = out_.size();
    out_.resize(at + width);
    return at;
  }
  // Writes the length of everything after the prefix at `at` into it.
  void close(size_t at, int width) {
    size_t n = out_.size() - at - width;
    for (int i = 0; i < width; i++) out_[at + i] = static_cast<uint8_t>(n >> (8 * (width - 1 - i)));
  }
  size_t size() const { return out_.size(); }

 private:
  void put(uint32_t v, int width) {
    for (int i = width - 1; i >= 0; i--) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes& out_;
};

}  // namespace halvik::tls
