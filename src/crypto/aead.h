// ChaCha20-Poly1305 with the Noise nonce encoding. Each thread keeps its own OpenSSL contexts,
// so calls never allocate after a thread's first and are safe from any number of threads; a
// context keeps the last key it was given, so a thread that works for one Keys object does not
// re-key per packet, and takes each next nonce without a re-initialisation.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/keys.h"

namespace halvik::crypto::aead {

inline constexpr size_t tagLen = 16;

// Encrypts in (in.size() bytes) to out followed by the 16-byte tag; out must have room for
// in.size() + 16 bytes and either be in.data() or not overlap it. The nonce is four zero bytes
// and then n as 64-bit little-endian.
void seal(const Key& key, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> in,
          uint8_t* out);

// Checks and decrypts in (ciphertext then tag) to out (in.size() - 16 bytes, either in.data()
// or not overlapping). Returns false when in is shorter than a tag or does not authenticate;
// out then holds unspecified bytes.
bool open(const Key& key, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> in,
          uint8_t* out);

// Frees this thread's contexts; the next call makes them anew.
void releaseThreadContexts();

}  // namespace halvik::crypto::aead
