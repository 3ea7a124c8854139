// Fuzz input as a tun::Stream, delivered in pieces of a chosen size (0 reads as 1); writes are
// taken and dropped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "tun/stream.h"

namespace halvik::fuzz {

class TunInputStream final : public tun::Stream {
 public:
  TunInputStream(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece ? piece : 1) {}
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return base::ErrEOF;
    size_t n = std::min({buf.size(), size_ - pos_, piece_});
    std::copy_n(data_ + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  // How many input bytes the reads have handed out.
  size_t consumed() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0, piece_;
};

}  // namespace halvik::fuzz
