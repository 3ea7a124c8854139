// Reads length-framed packets from arbitrary bytes, delivered in arbitrary read sizes; the
// packets read, framed again, must be exactly the bytes consumed, and reading must end with
// end of stream or unexpected end of stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../input_stream.h"
#include "transport/transport.h"

using halvik::transport::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t(data[0]) * 97 + 1;
  auto conn = halvik::transport::NewTCPConn(
      std::make_unique<halvik::fuzz::InputStream>(data + 1, size - 1, chunk));
  Bytes reframed;
  for (;;) {
    auto p = conn->ReadPacket();
    if (!p) {
      const auto& err = p.error();
      if (!halvik::base::Is(err, halvik::base::ErrEOF) && !halvik::base::Is(err, halvik::base::ErrUnexpectedEOF))
        abort();
      bool clean = halvik::base::Is(err, halvik::base::ErrEOF);
      // A clean end leaves either nothing or exactly a complete prefix unread.
      size_t rest = size - 1 - reframed.size();
      if (clean && rest != 0 && rest != 2) abort();
      if (!clean && (rest == 0 || rest == 2)) abort();
      break;
    }
    if (p->size() > 65535) abort();
    reframed.push_back(uint8_t(p->size() >> 8));
    reframed.push_back(uint8_t(p->size()));
    reframed.insert(reframed.end(), p->begin(), p->end());
    if (reframed.size() > size - 1 || std::memcmp(reframed.data(), data + 1, reframed.size()) != 0) abort();
  }
  return 0;
}
