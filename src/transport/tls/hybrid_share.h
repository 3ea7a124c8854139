// The X25519MLKEM768 key share of TLS 1.3 (named group 0x11EC). Every value puts the ML-KEM
// part first: the client share is ek || X25519 public key, the server share is ciphertext ||
// X25519 public key, and the shared secret is the ML-KEM secret || the X25519 secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "base/error.h"
#include "base/result.h"
#include "transport/tls/mlkem768.h"

namespace halvik::tls {

inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11EC;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kHybridClientShareSize = mlkem768::kEncapsKeySize + kX25519KeySize;  // 1216
inline constexpr size_t kHybridServerShareSize = mlkem768::kCiphertextSize + kX25519KeySize;  // 1120
inline constexpr size_t kHybridSecretSize = mlkem768::kSharedSecretSize + kX25519KeySize;     // 64

// The 64-byte secret that takes the place of the (EC)DHE secret in the key schedule.
using HybridSecret = mlkem768::SecretBytes<kHybridSecretSize>;

// Wrapped by every failure that the peer's share causes: a wrong length, an encapsulation key
// that fails its check, an X25519 value that gives the all-zero secret. TLS answers these with
// illegal_parameter; any other error is internal_error.
extern const base::Error ErrInvalidKeyShare;  // "x25519mlkem768: invalid key share"

// The client's half: an ML-KEM-768 key pair and an X25519 key pair.
class HybridClientShare {
 public:
  // Fresh keys from the system's secure random source.
  static base::Result<HybridClientShare> Generate();
  // Keys from the ML-KEM seeds d, z and an X25519 private key: what Generate draws at random.
  static base::Result<HybridClientShare> FromSeeds(std::span<const uint8_t, mlkem768::kSeedSize> d,
                                                   std::span<const uint8_t, mlkem768::kSeedSize> z,
                                                   std::span<const uint8_t, kX25519KeySize> x25519Private);
  // Given keys: an expanded ML-KEM decapsulation key (which passes its check) and an X25519
  // private key.
  static base::Result<HybridClientShare> FromKeys(std::span<const uint8_t> decapsKey,
                                                  std::span<const uint8_t, kX25519KeySize> x25519Private);

  // The key_exchange bytes of the ClientHello's KeyShareEntry: ek || X25519 public key.
  std::span<const uint8_t, kHybridClientShareSize> KeyExchange() const { return keyExchange_; }

  // The shared secret from the server's key_exchange (exactly 1120 bytes).
  base::Result<HybridSecret> Finish(std::span<const uint8_t> serverKeyExchange) const;

 private:
  HybridClientShare() = default;

  std::array<uint8_t, kHybridClientShareSize> keyExchange_{};
  mlkem768::DecapsKey decapsKey_;
  std::shared_ptr<EVP_PKEY> x25519_;  // libcrypto wipes the private key when it frees it
};

// The server's answer to a client share.
struct HybridServerShare {
  std::array<uint8_t, kHybridServerShareSize> keyExchange{};  // ciphertext || X25519 public key
  HybridSecret secret;
};

// Encapsulates to the client's key_exchange (exactly 1216 bytes) with fresh randomness.
base::Result<HybridServerShare> RespondToHybridShare(std::span<const uint8_t> clientKeyExchange);
// The same with the ML-KEM message m and the server's X25519 private key given (for tests).
base::Result<HybridServerShare> RespondToHybridShareWith(
    std::span<const uint8_t> clientKeyExchange, std::span<const uint8_t, mlkem768::kMessageSize> m,
    std::span<const uint8_t, kX25519KeySize> x25519Private);

}  // namespace halvik::tls
