// A byte buffer consumed from the front without moving the rest on every consume: the bytes
// live in one vector from a head index on, and the dead prefix is reclaimed when it outweighs
// the live part.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace halvik::session {

class byteQueue {
 public:
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return buf_.capacity(); }

  void append(std::span<const uint8_t> b) {
    if (head_ > 0 && head_ >= size()) compact();
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  // Drops the first n bytes (n <= size()).
  void consume(size_t n) {
    head_ += n;
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    }
  }
  // Moves the live bytes into a fresh vector of exactly their length.
  void shrinkToFit() {
    std::vector<uint8_t> fresh(buf_.begin() + static_cast<ptrdiff_t>(head_), buf_.end());
    buf_.swap(fresh);
    head_ = 0;
  }
  void clear() {
    buf_.clear();
    head_ = 0;
  }
  // Copies n bytes from position pos (relative to the front) into out.
  void copyOut(size_t pos, size_t n, uint8_t* out) const { std::memcpy(out, buf_.data() + head_ + pos, n); }
  // The n bytes from position pos (relative to the front), valid until the queue changes.
  std::span<const uint8_t> view(size_t pos, size_t n) const { return {buf_.data() + head_ + pos, n}; }

 private:
  void compact() {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

}  // namespace halvik::session
