// Unsigned LEB128 varints, as used by frames and the hello.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvik::wire {

// Most bytes a varint may take; the 10th may only be 0x00 or 0x01.
inline constexpr size_t maxVarintLen = 10;

// Appends v in its shortest form.
void AppendUvarint(std::vector<uint8_t>& buf, uint64_t v);

// Bytes the shortest form of v takes.
size_t UvarintLen(uint64_t v);

// The multi-byte case of Uvarint.
size_t uvarintLong(std::span<const uint8_t> b, uint64_t& v);

// Decodes one varint from the front of b into v and returns the bytes it took, or 0 when b ends
// inside the varint or the value overflows 64 bits (v is then 0). Longer-than-necessary forms
// are accepted.
inline size_t Uvarint(std::span<const uint8_t> b, uint64_t& v) {
  if (!b.empty() && b[0] < 0x80) {
    v = b[0];
    return 1;
  }
  return uvarintLong(b, v);
}

}  // namespace halvik::wire
