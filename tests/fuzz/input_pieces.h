// Fuzz input handed out front to back in pieces of a chosen size (0 reads as 1): the reading
// side of the fuzz targets' stand-in streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace halvik::fuzz {

class InputPieces {
 public:
  InputPieces(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece ? piece : 1) {}
  // The next piece, as large as buf allows; base::ErrEOF once the input is used up.
  base::Result<size_t> Read(std::span<uint8_t> buf) {
    if (pos_ == size_) return base::ErrEOF;
    size_t n = std::min({buf.size(), size_ - pos_, piece_});
    std::copy_n(data_ + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  // How many input bytes the reads have handed out.
  size_t consumed() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0, piece_;
};

}  // namespace halvik::fuzz
