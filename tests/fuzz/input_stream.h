// A byte stream over fuzz input, delivered in pieces of a chosen size (0 reads as 1).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/socket_stream.h"

namespace halvik::fuzz {

class InputStream final : public base::ByteStream {
 public:
  InputStream(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece ? piece : 1) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return base::ErrEOF;
    size_t n = std::min({buf.size(), size_ - pos_, piece_});
    std::copy_n(data_ + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0, piece_;
};

}  // namespace halvik::fuzz
