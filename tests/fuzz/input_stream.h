// A byte stream over fuzz input, delivered in pieces of a chosen size (0 reads as 1).
#pragma once

#include <cstdint>
#include <span>

#include "base/socket_stream.h"
#include "input_pieces.h"

namespace halvik::fuzz {

class InputStream final : public base::ByteStream {
 public:
  InputStream(const uint8_t* data, size_t size, size_t piece) : in_(data, size, piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return in_.Read(buf); }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  InputPieces in_;
};

}  // namespace halvik::fuzz
