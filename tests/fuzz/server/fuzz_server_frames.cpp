// The 2-byte length framing as the TCP gate reads it, from input cut into pieces whose sizes
// the input's first byte chooses: a whole packet is exactly what its length says, and the
// assembler never asks for a byte past it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "server/frame_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvik::server::frameAssembler;
  if (size < 2) return 0;
  const size_t piece = data[0] % 64 + 1, max = data[1] % 2 ? 4096 : 16448;
  data += 2;
  size -= 2;
  frameAssembler f(max);
  size_t pos = 0;
  for (;;) {
    const auto room = f.room();
    if (room.empty()) __builtin_trap();
    const size_t n = std::min({room.size(), piece, size - pos});
    if (n == 0) return 0;  // the input ended first
    std::copy_n(data + pos, n, room.begin());
    pos += n;
    const auto st = f.filled(n);
    if (st == frameAssembler::state::more) continue;
    const size_t len = size_t(data[0]) << 8 | data[1];
    if (st == frameAssembler::state::malformed) {
      if (len != 0 && len <= max) __builtin_trap();
      if (pos != 2) __builtin_trap();  // the length alone tells
      return 0;
    }
    if (len == 0 || len > max || pos != 2 + len) __builtin_trap();
    if (!std::equal(f.packet().begin(), f.packet().end(), data + 2)) __builtin_trap();
    if (!f.room().empty()) __builtin_trap();
    return 0;
  }
}
