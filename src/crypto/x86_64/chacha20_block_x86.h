// The x86-64 forms of the ChaCha20 block.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/keys.h"

namespace halvik::crypto {

// SSE2, which every x86-64 processor has.
std::array<uint8_t, 64> chacha20BlockSse2(const Key& key, uint32_t counter,
                                          std::span<const uint8_t, 12> nonce);
// SSSE3, whose byte shuffle rotates by 8 and 16 in one step; only for processors that have it.
std::array<uint8_t, 64> chacha20BlockSsse3(const Key& key, uint32_t counter,
                                           std::span<const uint8_t, 12> nonce);

}  // namespace halvik::crypto
