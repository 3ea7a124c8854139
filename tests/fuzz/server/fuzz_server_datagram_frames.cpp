// Datagrams cut out of the length framing from input read in pieces whose size the input's
// first byte chooses, the way the datagram relays read a stream: every datagram handed out is
// the next one of the framing, whole, and no read goes past the frame it completes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/frame_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvik::server::frameSplitter;
  if (size < 1) return 0;
  const size_t piece = data[0] % 97 + 1;
  data++;
  size--;
  frameSplitter f;
  size_t pos = 0, next = 0;  // next: where the framing's next frame starts
  std::vector<uint8_t> buf(piece);
  auto check = [&](std::span<const uint8_t> d) {
    if (size - next < 2) __builtin_trap();
    const size_t len = size_t(data[next]) << 8 | data[next + 1];
    if (d.size() != len || size - next - 2 < len) __builtin_trap();
    if (!std::equal(d.begin(), d.end(), data + next + 2)) __builtin_trap();
    next += 2 + len;
    return true;
  };
  while (pos < size) {
    auto rest = f.lacking();
    if (!rest.empty()) {
      const size_t n = std::min({piece, size - pos, rest.size()});
      std::copy_n(data + pos, n, rest.begin());
      pos += n;
      if (auto d = f.filled(n)) {
        check(*d);
        if (pos != next) __builtin_trap();  // read exactly to the frame's end
      }
      continue;
    }
    const size_t n = std::min(piece, size - pos);
    std::copy_n(data + pos, n, buf.begin());
    f.split(std::span<const uint8_t>(buf.data(), n), check);
    pos += n;
  }
  // Everything before the last frame cut short was handed out.
  if (f.lacking().empty() != (next == size)) __builtin_trap();
  return 0;
}
