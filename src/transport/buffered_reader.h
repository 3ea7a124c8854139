// A read buffer over a ByteStream that hands out whole units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "transport/byte_stream.h"

namespace halvik::transport {

// For a unit of bytes read through the buffer: base::ErrEOF if the stream ended before the
// unit's first byte, base::ErrUnexpectedEOF if it ended inside the unit; other read errors
// unchanged.
class BufferedReader {
 public:
  BufferedReader(ByteStream& src, size_t size) : src_(src), buf_(new uint8_t[size]), cap_(size) {}

  // Fills out completely.
  base::Error ReadFull(std::span<uint8_t> out);
  // Exactly n bytes in a new vector (built without zero-filling it first).
  base::Result<std::vector<uint8_t>> ReadBytes(size_t n);

 private:
  // Hands buffered bytes to put(pointer, count) until want bytes have gone, refilling as needed.
  template <class Put>
  base::Error take(size_t want, Put put);

  ByteStream& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of buffered bytes
};

}  // namespace halvik::transport
