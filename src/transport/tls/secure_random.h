// Draws from the system's secure random source (OpenSSL's RAND_bytes).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace halvik::tls {

base::Error RandomFill(std::span<uint8_t> out);
// A uniform value in [0, n), n > 0, by rejection sampling.
base::Result<uint32_t> RandomBelow(uint32_t n);
// A GREASE value 0x?A?A from a random byte, uniform over the 16 values.
inline uint16_t GreaseFromByte(uint8_t b) {
  uint16_t v = static_cast<uint16_t>((b & 0xF0) | 0x0A);
  return static_cast<uint16_t>(v << 8 | v);
}
inline bool IsGrease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

}  // namespace halvik::tls
