/*
 * Computes one 64-byte keystream block in plain 32-bit arithmetic. The constants, key, counter and
 * nonce fill a 16-word state, the rounds scramble a copy of it, and the sum of both is written out
 * in little-endian order. Nothing is kept between calls, so threads need no coordination.
 */
#include "crypto/chacha20_block.h"

namespace halvik::crypto {
namespace {

// n must be 1 to 31, because n = 0 would shift by 32, which is undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Built from single bytes, so host byte order and alignment do not matter: 01 02 03 04 gives
// 0x04030201.
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void quarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

}  // namespace

std::array<uint8_t, 64> chacha20BlockPortable(const Key& key, uint32_t counter,
                                              std::span<const uint8_t, 12> nonce) {
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) in[4 + i] = load32(key.data() + 4 * i);
  in[12] = counter;
  for (int i = 0; i < 3; ++i) in[13 + i] = load32(nonce.data() + 4 * i);

  // Sixteen named words rather than an array, so that the compiler keeps them all in registers
  // and the four independent quarter rounds of each half-round overlap.
  uint32_t x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5], x6 = in[6],
           x7 = in[7], x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11], x12 = in[12],
           x13 = in[13], x14 = in[14], x15 = in[15];
  // Each pass is a column round and a diagonal round, so ten passes make the twenty rounds.
  for (int round = 0; round < 10; ++round) {
    quarterRound(x0, x4, x8, x12);  // columns
    quarterRound(x1, x5, x9, x13);
    quarterRound(x2, x6, x10, x14);
    quarterRound(x3, x7, x11, x15);
    quarterRound(x0, x5, x10, x15);  // diagonals
    quarterRound(x1, x6, x11, x12);
    quarterRound(x2, x7, x8, x13);
    quarterRound(x3, x4, x9, x14);
  }
  const uint32_t x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
  std::array<uint8_t, 64> out;
  for (int i = 0; i < 16; ++i) {
    // Without this addition, modulo 2^32, the rounds could be run backwards from the output to the
    // key.
    const uint32_t v = x[i] + in[i];
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return out;
}

}  // namespace halvik::crypto
