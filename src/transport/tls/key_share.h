// The key shares a client offers: X25519, the NIST curves a HelloRetryRequest may ask for, and
// the X25519MLKEM768 hybrid (behind a factory, so that tests and builds can choose its source).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "transport/tls/bytes.h"

namespace halvik::tls {

constexpr uint16_t kGroupX25519 = 0x001D;
constexpr uint16_t kGroupP256 = 0x0017;
constexpr uint16_t kGroupP384 = 0x0018;
constexpr uint16_t kGroupHybrid = 0x11EC;  // X25519MLKEM768

// One offered share with its private half.
class ClientKeyShare {
 public:
  virtual ~ClientKeyShare() = default;
  virtual uint16_t group() const = 0;
  // The key_exchange bytes of the KeyShareEntry.
  virtual ByteView keyExchange() const = 0;
  // The shared secret from the server's key_exchange. Errors carry the alert to send
  // (illegal_parameter for a bad share).
  virtual base::Result<Bytes> Finish(ByteView serverKeyExchange) const = 0;
};

class X25519Share : public ClientKeyShare {
 public:
  // A fresh key from the system's secure random source.
  static base::Result<std::unique_ptr<X25519Share>> Generate();
  // A given private key (for tests and recorded traces).
  static base::Result<std::unique_ptr<X25519Share>> FromPrivate(ByteView privateKey);
  ~X25519Share() override;

  uint16_t group() const override { return kGroupX25519; }
  ByteView keyExchange() const override { return public_; }
  base::Result<Bytes> Finish(ByteView serverKeyExchange) const override;
  std::span<const uint8_t, 32> privateKey() const { return private_; }

 private:
  X25519Share() = default;
  std::array<uint8_t, 32> private_{};
  std::array<uint8_t, 32> public_{};
};

// ECDHE on P-256 or P-384 with uncompressed points.
base::Result<std::unique_ptr<ClientKeyShare>> GenerateEcShare(uint16_t group);

// Makes the client's X25519MLKEM768 share.
using HybridShareFactory = std::function<base::Result<std::unique_ptr<ClientKeyShare>>()>;
// The factory on top of our ML-KEM-768.
HybridShareFactory DefaultHybridShareFactory();

// X25519 of a private and a public key; fails (illegal_parameter) on a wrong length or an
// all-zero result.
base::Result<Bytes> X25519(ByteView privateKey, ByteView peerPublic);

}  // namespace halvik::tls
