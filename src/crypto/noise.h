// Noise_IK_25519_ChaChaPoly_BLAKE2s: the symmetric state and the handshake state of both roles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "crypto/aead.h"
#include "crypto/keys.h"

namespace halvik::crypto::noise {

inline constexpr size_t hashLen = 32;
inline constexpr size_t tagLen = aead::tagLen;
using Hash = std::array<uint8_t, hashLen>;

// The prologue this system's handshakes bind: "hk2", a zero byte, "ik".
inline constexpr std::array<uint8_t, 6> sessionPrologue = {0x68, 0x6B, 0x32, 0x00, 0x69, 0x6B};

// A ChaChaPoly key with its nonce counter (the Noise CipherState).
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& k) : key_(k), hasKey_(true) {}

  bool HasKey() const { return hasKey_; }
  const Key& key() const { return key_; }
  uint64_t nonce() const { return n_; }

  // Encrypts with the next nonce; without a key the plaintext passes through.
  base::Result<std::vector<uint8_t>> EncryptWithAd(std::span<const uint8_t> ad,
                                                   std::span<const uint8_t> plaintext);
  base::Result<std::vector<uint8_t>> DecryptWithAd(std::span<const uint8_t> ad,
                                                   std::span<const uint8_t> ciphertext);

 private:
  Key key_{};
  uint64_t n_ = 0;
  bool hasKey_ = false;
};

// The handshake's chaining key, hash and cipher (the Noise SymmetricState).
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocolName);

  void MixHash(std::span<const uint8_t> data);
  void MixKey(std::span<const uint8_t> ikm);
  base::Result<std::vector<uint8_t>> EncryptAndHash(std::span<const uint8_t> plaintext);
  base::Result<std::vector<uint8_t>> DecryptAndHash(std::span<const uint8_t> ciphertext);
  // The two transport cipher states: initiator-to-responder first.
  std::pair<CipherState, CipherState> Split() const;
  const Hash& handshakeHash() const { return h_; }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cs_;
};

// One IK handshake, either role: the initiator writes message 1 and reads message 2, the
// responder the reverse. After the second message Complete() is true and Split() gives the
// transport states.
class HandshakeState {
 public:
  // ephemeral: the private key to use instead of a fresh random one (tests only).
  static base::Result<HandshakeState> Initiator(std::span<const uint8_t> prologue,
                                                const KeyPair& self, const Key& remoteStatic,
                                                std::optional<Key> ephemeral = std::nullopt);
  static base::Result<HandshakeState> Responder(std::span<const uint8_t> prologue,
                                                const KeyPair& self,
                                                std::optional<Key> ephemeral = std::nullopt);

  base::Result<std::vector<uint8_t>> WriteMessage(std::span<const uint8_t> payload);
  // Returns the decrypted payload.
  base::Result<std::vector<uint8_t>> ReadMessage(std::span<const uint8_t> message);

  bool Complete() const { return step_ == 2; }
  std::pair<CipherState, CipherState> Split() const { return ss_.Split(); }
  const Hash& handshakeHash() const { return ss_.handshakeHash(); }
  // The peer's static key: known from the start for the initiator, after message 1 for the
  // responder.
  const Key& remoteStatic() const { return rs_; }

 private:
  HandshakeState(bool initiator, std::span<const uint8_t> prologue, const KeyPair& self);
  base::Error makeEphemeral(std::optional<Key> priv);
  base::Error mixDH(const Key& priv, const Key& pub);

  static constexpr int failedStep = -1;  // a message failed half-way; the state is unusable

  SymmetricState ss_;
  bool initiator_;
  int step_ = 0;  // messages done, or failedStep
  KeyPair s_;
  KeyPair e_;
  Key rs_{};
  Key re_{};
};

}  // namespace halvik::crypto::noise
