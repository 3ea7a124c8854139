// A read buffer over a ByteStream that fills whole spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "transport/byte_stream.h"

namespace halvik::transport {

class BufferedReader {
 public:
  BufferedReader(ByteStream& src, size_t size) : src_(src), buf_(new uint8_t[size]), cap_(size) {}

  // Fills out completely: base::ErrEOF if the stream ended before its first byte,
  // base::ErrUnexpectedEOF if it ended after some; other read errors unchanged.
  base::Error ReadFull(std::span<uint8_t> out);

 private:
  ByteStream& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of buffered bytes
};

}  // namespace halvik::transport
