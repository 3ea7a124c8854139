#include "transport/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace halvik::transport {

base::Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (pos_ < end_) {
      size_t n = std::min(end_ - pos_, out.size() - got);
      std::memcpy(out.data() + got, buf_.get() + pos_, n);
      pos_ += n;
      got += n;
      continue;
    }
    // Large reads bypass the buffer; small ones refill it.
    size_t want = out.size() - got;
    std::span<uint8_t> dst = want >= cap_ ? out.subspan(got) : std::span<uint8_t>(buf_.get(), cap_);
    auto n = src_.Read(dst);
    if (!n) {
      if (got > 0 && base::Is(n.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
      return n.error();
    }
    if (*n == 0) return base::New("read: byte stream returned no data");
    if (dst.data() == buf_.get()) {
      pos_ = 0;
      end_ = *n;
    } else {
      got += *n;
    }
  }
  return {};
}

}  // namespace halvik::transport
