// X25519 key pairs and the text form of keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace halvik::crypto {

inline constexpr size_t keyLen = 32;
using Key = std::array<uint8_t, keyLen>;

struct KeyPair {
  Key Private{};  // as given, unclamped (X25519 clamps whenever it uses the key)
  Key Public{};   // X25519(Private, 9)
};

// The key pair of a 32-byte private key; other lengths fail with
// "private key must be 32 bytes, got %d".
base::Result<KeyPair> KeyPairFromPrivate(std::span<const uint8_t> priv);

// A 32-byte key from 43 characters of unpadded base64url.
base::Result<Key> DecodeKey(std::string_view text);

// X25519(priv, pub). Fails when the result is all zero (a low-order peer key).
base::Result<Key> x25519(const Key& priv, const Key& pub);

}  // namespace halvik::crypto
