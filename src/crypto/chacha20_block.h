// The ChaCha20 block function (RFC 8439, section 2.3), for the few keystream bytes of header
// protection, where a cipher context's set-up would cost more than the block itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/keys.h"

namespace halvik::crypto {

// The 64 keystream bytes of block counter under key and the 96-bit nonce.
std::array<uint8_t, 64> chacha20Block(const Key& key, uint32_t counter,
                                      std::span<const uint8_t, 12> nonce);

}  // namespace halvik::crypto
