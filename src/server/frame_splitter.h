// Datagrams in the 2-byte length framing, cut out of whatever pieces a non-blocking read gives:
// whole frames are handed out where they lie in the piece, and only a frame that a piece cuts
// short is kept, in storage sized to it, until the reads that complete it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvik::server {

class frameSplitter {
 public:
  static constexpr size_t kHeader = 2;

  // Where the next bytes go while a frame is cut short (only as many as it lacks), or empty:
  // then read into a buffer of your own and pass it to split.
  std::span<uint8_t> lacking();
  // n bytes were put at the start of lacking(); the datagram once its frame is whole (valid
  // until the next call).
  std::optional<std::span<const uint8_t>> filled(size_t n);
  // Hands each whole datagram of piece to each (a view into piece) and keeps a frame cut short;
  // stops, returning false, at the first datagram each refuses. Only while lacking() is empty.
  template <class F>
  bool split(std::span<const uint8_t> piece, F&& each) {
    forgetWhole();
    size_t off = 0;
    while (piece.size() - off >= kHeader && piece.size() - off - kHeader >= length(piece.data() + off)) {
      const size_t len = length(piece.data() + off);
      if (!each(piece.subspan(off + kHeader, len))) return false;
      off += kHeader + len;
    }
    if (off < piece.size()) keep(piece.subspan(off));
    return true;
  }

 private:
  static size_t length(const uint8_t* header) { return size_t(header[0]) << 8 | header[1]; }
  void keep(std::span<const uint8_t> start);
  // Lets go of the frame filled handed out (the storage's capacity stays).
  void forgetWhole();

  std::vector<uint8_t> partial_;  // the frame cut short: its header, then its datagram
  size_t have_ = 0;
  bool whole_ = false;  // partial_ is a whole frame that filled handed out
};

}  // namespace halvik::server
