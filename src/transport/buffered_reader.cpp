/*
 * Serves exact-length reads from a stream: take refills the buffer when it runs dry and passes
 * pieces to a callback, which copies or appends them.
 */
#include "transport/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace halvik::transport {

template <class Put>
base::Error BufferedReader::take(size_t want, Put put) {
  size_t got = 0;
  while (got < want) {
    if (pos_ == end_) {
      auto n = src_.Read(std::span<uint8_t>(buf_.get(), cap_));
      if (!n) {
        if (got > 0 && base::Is(n.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
        return n.error();
      }
      if (*n == 0) return base::New("read: byte stream returned no data");
      pos_ = 0;
      end_ = *n;
    }
    // With 3 bytes buffered and 10 wanted, this hands over 3, refills, then hands over at most 7,
    // leaving any surplus for the next read.
    size_t k = std::min(end_ - pos_, want - got);
    put(buf_.get() + pos_, k);
    pos_ += k;
    got += k;
  }
  return {};
}

base::Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  uint8_t* dst = out.data();
  // A unit may arrive in several pieces, so dst moves along.
  return take(out.size(), [&](const uint8_t* p, size_t k) {
    std::memcpy(dst, p, k);
    dst += k;
  });
}

base::Result<std::vector<uint8_t>> BufferedReader::ReadBytes(size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  if (base::Error err = take(n, [&](const uint8_t* p, size_t k) { out.insert(out.end(), p, p + k); }))
    return err;
  return out;
}

}  // namespace halvik::transport
