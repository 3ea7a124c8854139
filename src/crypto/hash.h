// BLAKE2s-256 with HMAC and the HKDF of the Noise framework.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace halvik::crypto {

using Digest = std::array<uint8_t, 32>;

// BLAKE2s-256 of the concatenation of parts.
Digest blake2s(std::initializer_list<std::span<const uint8_t>> parts);

// HMAC-BLAKE2s (RFC 2104, block size 64) of the concatenation of parts.
Digest hmacBlake2s(std::span<const uint8_t> key,
                   std::initializer_list<std::span<const uint8_t>> parts);

// Noise HKDF(chainingKey, ikm) with two outputs.
std::array<Digest, 2> hkdf2(const Digest& chainingKey, std::span<const uint8_t> ikm);

}  // namespace halvik::crypto
