// Architectures without a SIMD form of the block use the portable one.
#include "crypto/chacha20_block.h"

namespace halvik::crypto {

std::array<uint8_t, 64> chacha20Block(const Key& key, uint32_t counter,
                                      std::span<const uint8_t, 12> nonce) {
  return chacha20BlockPortable(key, counter, nonce);
}

std::span<const chacha20BlockForm> chacha20BlockForms() {
  static const chacha20BlockForm all[] = {{"portable", &chacha20BlockPortable}};
  return all;
}

}  // namespace halvik::crypto
