// One packet of the 2-byte length framing, put together from whatever pieces a non-blocking
// read gives: it asks only for the bytes the packet still lacks, so that nothing after the
// packet is taken from the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvik::server {

class frameAssembler {
 public:
  enum class state { more, whole, malformed };

  // max: the longest packet taken; a longer one, or an empty one, is malformed.
  explicit frameAssembler(size_t max) : max_(max) {}
  // Where the next bytes of the stream go; never longer than the packet still lacks.
  std::span<uint8_t> room();
  // n bytes were put at the start of room(). After whole or malformed nothing more is taken.
  state filled(size_t n);
  // The packet, once whole.
  std::span<const uint8_t> packet() const { return std::span(buf_).subspan(2, have_ - 2); }
  // Starts on the next packet, of at most max bytes, and lets the storage go.
  void reset(size_t max);

 private:
  size_t want() const { return have_ < 2 ? 2 : 2 + (size_t(buf_[0]) << 8 | buf_[1]); }

  size_t max_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  state state_ = state::more;
};

}  // namespace halvik::server
