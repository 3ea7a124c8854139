// The ChaCha20 block with the state's four rows in four SSE vectors: each column round is four
// quarter rounds at once, and rotating the lanes of rows b, c and d lines the diagonals up for
// the diagonal round. The rotations are the parameter: each instruction set has its cheapest.
// Included by one file per instruction set; the anonymous namespace keeps each copy, compiled
// with that file's instruction set, to its own file.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "crypto/keys.h"

namespace halvik::crypto {
namespace {

template <int n>
inline __m128i shiftRotl(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

template <class Rot>
inline void quarterRounds(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b); d = Rot::by16(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = shiftRotl<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(a, b); d = Rot::by8(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = shiftRotl<7>(_mm_xor_si128(b, c));
}

template <class Rot>
std::array<uint8_t, 64> vectorBlock(const Key& key, uint32_t counter,
                                    std::span<const uint8_t, 12> nonce) {
  // x86 is little-endian: the key and nonce bytes are the state's words as they lie.
  uint32_t n[3];
  std::memcpy(n, nonce.data(), sizeof n);
  const __m128i a0 = _mm_set_epi32(0x6b206574, 0x79622d32, 0x3320646e, 0x61707865);
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  const __m128i d0 = _mm_set_epi32(int(n[2]), int(n[1]), int(n[0]), int(counter));
  __m128i a = a0, b = b0, c = c0, d = d0;
  for (int round = 0; round < 10; ++round) {
    quarterRounds<Rot>(a, b, c, d);
    b = _mm_shuffle_epi32(b, 0x39);  // lane i takes lane i + 1 of b, i + 2 of c, i + 3 of d
    c = _mm_shuffle_epi32(c, 0x4E);
    d = _mm_shuffle_epi32(d, 0x93);
    quarterRounds<Rot>(a, b, c, d);
    b = _mm_shuffle_epi32(b, 0x93);  // and back to columns
    c = _mm_shuffle_epi32(c, 0x4E);
    d = _mm_shuffle_epi32(d, 0x39);
  }
  std::array<uint8_t, 64> out;
  auto* o = reinterpret_cast<__m128i*>(out.data());
  _mm_storeu_si128(o, _mm_add_epi32(a, a0));
  _mm_storeu_si128(o + 1, _mm_add_epi32(b, b0));
  _mm_storeu_si128(o + 2, _mm_add_epi32(c, c0));
  _mm_storeu_si128(o + 3, _mm_add_epi32(d, d0));
  return out;
}

}  // namespace
}  // namespace halvik::crypto
