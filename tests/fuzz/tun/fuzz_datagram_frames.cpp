// A byte stream from the server read as datagram frames: every frame lies within the input,
// and the stream ends with a plain or an unexpected end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tun_input_stream.h"
#include "tun/flow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size.
  halvik::fuzz::TunInputStream s(data + 1, size - 1, size_t{data[0]} + 1);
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
