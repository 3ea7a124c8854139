#include "wire/varint.h"

namespace halvik::wire {

void AppendUvarint(std::vector<uint8_t>& buf, uint64_t v) {
  while (v >= 0x80) {
    buf.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf.push_back(static_cast<uint8_t>(v));
}

size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

size_t uvarintLong(std::span<const uint8_t> b, uint64_t& v) {
  uint64_t x = 0;
  for (size_t i = 0; i < b.size() && i < maxVarintLen; ++i) {
    uint8_t c = b[i];
    if (i == maxVarintLen - 1 && c > 1) break;  // overflow
    x |= uint64_t(c & 0x7F) << (7 * i);
    if (c < 0x80) {
      v = x;
      return i + 1;
    }
  }
  v = 0;
  return 0;
}

}  // namespace halvik::wire
