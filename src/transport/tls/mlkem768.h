// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with implicit
// rejection. Operations on secret data run in constant time: no branch and no table index
// depends on a secret coefficient, message or comparison result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>

#include "base/error.h"
#include "base/result.h"

namespace halvik::tls::mlkem768 {

inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;     // each of d and z
inline constexpr size_t kMessageSize = 32;  // the encapsulation randomness m
inline constexpr size_t kEncapsKeyOffset = 1152;  // where ek sits inside the decapsulation key

using EncapsKey = std::array<uint8_t, kEncapsKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using Seed = std::array<uint8_t, kSeedSize>;
using Message = std::array<uint8_t, kMessageSize>;

// A fixed-size secret that wipes itself when it goes away.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { OPENSSL_cleanse(data_.data(), N); }

  std::span<uint8_t, N> bytes() { return data_; }
  std::span<const uint8_t, N> bytes() const { return data_; }
  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<uint8_t, N> data_{};
};

// The expanded decapsulation key: dk_PKE || ek || H(ek) || z.
using DecapsKey = SecretBytes<kDecapsKeySize>;
using SharedSecret = SecretBytes<kSharedSecretSize>;

struct KeyPair {
  EncapsKey encapsKey;
  DecapsKey decapsKey;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret sharedSecret;
};

// Sentinels wrapped by the input-check errors (test them with base::Is).
extern const base::Error ErrInvalidEncapsKey;   // "mlkem768: invalid encapsulation key"
extern const base::Error ErrInvalidDecapsKey;   // "mlkem768: invalid decapsulation key"
extern const base::Error ErrInvalidCiphertext;  // "mlkem768: invalid ciphertext"

// Deterministic key generation from the seeds d and z (KeyGen_internal).
base::Result<KeyPair> GenerateKeyFromSeeds(std::span<const uint8_t, kSeedSize> d,
                                           std::span<const uint8_t, kSeedSize> z);
// Key generation from the system's secure random source.
base::Result<KeyPair> GenerateKey();

// The encapsulation key check: the length and every 12-bit coefficient below q = 3329.
base::Error CheckEncapsKey(std::span<const uint8_t> encapsKey);
// The decapsulation key check: the length and the embedded hash H(ek).
base::Error CheckDecapsKey(std::span<const uint8_t> decapsKey);

// Encapsulation with the given randomness m (Encaps_internal), after the key check.
base::Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> encapsKey,
                                            std::span<const uint8_t, kMessageSize> m);
// Encapsulation with m from the system's secure random source.
base::Result<Encapsulation> Encapsulate(std::span<const uint8_t> encapsKey);

// Decapsulation after the ciphertext length and key checks. A ciphertext that does not
// re-encrypt to itself yields the implicit-rejection secret J(z || c), not an error.
base::Result<SharedSecret> Decapsulate(std::span<const uint8_t> decapsKey,
                                       std::span<const uint8_t> ciphertext);

}  // namespace halvik::tls::mlkem768
