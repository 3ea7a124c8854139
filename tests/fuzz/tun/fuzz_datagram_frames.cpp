// A byte stream from the server read as datagram frames: every frame lies within the input,
// and the stream ends with a plain or an unexpected end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tun/flow.h"

namespace {

class bytesStream final : public halvik::tun::Stream {
 public:
  bytesStream(const uint8_t* d, size_t n, size_t step) : d_(d), n_(n), step_(step) {}
  halvik::base::Error Close() override { return {}; }
  halvik::base::Error CloseWrite() override { return {}; }
  halvik::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == n_) return halvik::base::ErrEOF;
    size_t k = std::min({buf.size(), n_ - off_, step_});
    std::memcpy(buf.data(), d_ + off_, k);
    off_ += k;
    return k;
  }
  halvik::base::Error Write(std::span<const uint8_t>) override { return {}; }
  size_t consumed() const { return off_; }

 private:
  const uint8_t* d_;
  size_t n_, step_, off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bytesStream s(data + 1, size - 1, size_t{data[0]} + 1);  // the first byte sets the read size
  std::vector<uint8_t> buf(halvik::tun::kMaxDatagram);
  size_t framed = 0;
  for (;;) {
    auto d = halvik::tun::ReadFrame(s, buf);
    if (!d) {
      bool eof = halvik::base::Is(d.error(), halvik::base::ErrEOF);
      bool cut = halvik::base::Is(d.error(), halvik::base::ErrUnexpectedEOF);
      if (!eof && !cut) abort();
      if (eof && framed != size - 1) abort();  // a plain end only on a frame boundary
      return 0;
    }
    framed += 2 + d->size();
    if (framed > size - 1 || s.consumed() != framed) abort();
  }
}
