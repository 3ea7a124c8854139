// The public-key and symmetric primitives credentials are made of, on OpenSSL libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "token/token.h"

namespace halvik::token {

using Key32 = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 12>;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSignatureSize = 64;

// X25519 of a private key and the base point: the matching public key.
base::Result<Key32> x25519Public(ByteView priv);
// The X25519 shared secret; fails for wrong sizes and for a low-order peer key.
base::Result<Key32> x25519(ByteView priv, ByteView peer);
// 32 bytes of HKDF-SHA-256.
base::Result<Key32> hkdfSha256(ByteView secret, ByteView salt, std::string_view info);

// ChaCha20-Poly1305 with a fixed key.
class Aead {
 public:
  explicit Aead(const Key32& key) : key_(key) {}
  // Ciphertext followed by the 16-byte tag.
  base::Result<Bytes> seal(const Nonce& nonce, ByteView plaintext, ByteView ad) const;
  // Fails when the tag does not match (or the input is shorter than a tag).
  base::Result<Bytes> open(const Nonce& nonce, ByteView sealed, ByteView ad) const;

 private:
  Key32 key_;
};

// Ed25519. A private key is the 32-byte seed.
bool ed25519Verify(ByteView pub, ByteView message, ByteView signature);
base::Result<Bytes> ed25519Sign(ByteView seed, ByteView message);
base::Result<Key32> ed25519Public(ByteView seed);

// Fills out from the system's secure random source.
base::Error randomBytes(std::span<uint8_t> out);

}  // namespace halvik::token
