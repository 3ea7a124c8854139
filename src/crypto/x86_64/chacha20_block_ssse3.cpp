// Compiled with -mssse3; called only where the processor has SSSE3.
#include <tmmintrin.h>

#include "crypto/x86_64/chacha20_block_x86.h"
#include "crypto/x86_64/chacha20_rounds.h"

namespace halvik::crypto {
namespace {

// Rotations by whole bytes are one byte shuffle.
struct ssse3Rotations {
  static __m128i by16(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static __m128i by8(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
  }
};

}  // namespace

std::array<uint8_t, 64> chacha20BlockSsse3(const Key& key, uint32_t counter,
                                           std::span<const uint8_t, 12> nonce) {
  return vectorBlock<ssse3Rotations>(key, counter, nonce);
}

}  // namespace halvik::crypto
