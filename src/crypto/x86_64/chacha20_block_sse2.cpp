#include "crypto/x86_64/chacha20_block_x86.h"
#include "crypto/x86_64/chacha20_rounds.h"

namespace halvik::crypto {
namespace {

// A rotation by 16 swaps the halves of each word: two shuffles instead of two shifts and an or.
struct sse2Rotations {
  static __m128i by16(__m128i x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1); }
  static __m128i by8(__m128i x) { return shiftRotl<8>(x); }
};

}  // namespace

std::array<uint8_t, 64> chacha20BlockSse2(const Key& key, uint32_t counter,
                                          std::span<const uint8_t, 12> nonce) {
  return vectorBlock<sse2Rotations>(key, counter, nonce);
}

}  // namespace halvik::crypto
