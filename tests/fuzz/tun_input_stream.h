// Fuzz input as a tun::Stream, delivered in pieces of a chosen size (0 reads as 1); writes are
// taken and dropped.
#pragma once

#include <cstdint>
#include <span>

#include "input_pieces.h"
#include "tun/stream.h"

namespace halvik::fuzz {

class TunInputStream final : public tun::Stream {
 public:
  TunInputStream(const uint8_t* data, size_t size, size_t piece) : in_(data, size, piece) {}
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return in_.Read(buf); }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  // How many input bytes the reads have handed out.
  size_t consumed() const { return in_.consumed(); }

 private:
  InputPieces in_;
};

}  // namespace halvik::fuzz
