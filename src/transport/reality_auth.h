// The values both ends of a REALITY connection derive from the X25519 secret between the
// client's key share and the server's REALITY key: the authentication key, the sealed session
// ID that proves the client knows the server's public key, and the MAC that the server puts in
// its certificate's signature field.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace halvik::transport {

using RealityAuthKey = std::array<uint8_t, 32>;
using RealityShortID = std::array<uint8_t, 8>;
using RealitySessionID = std::array<uint8_t, 32>;
using RealityCertMAC = std::array<uint8_t, 64>;

// Offsets within the ClientHello handshake message (type byte first).
inline constexpr size_t kRealityRandomOffset = 6;
inline constexpr size_t kRealitySessionIDOffset = 39;

// What the session ID carries: four zero bytes, the low 32 bits of the Unix time (big-endian)
// and the short ID.
struct RealityTicket {
  uint32_t unixTime = 0;
  RealityShortID shortID{};
};

// HKDF-SHA-256 of the shared secret with the first 20 bytes of the hello's random as salt and
// "REALITY" as info.
base::Result<RealityAuthKey> DeriveRealityAuthKey(std::span<const uint8_t> shared,
                                                  std::span<const uint8_t> random);

// AES-256-GCM of the ticket under key, nonce the last 12 bytes of the 32-byte random, additional
// data the raw ClientHello whose session ID bytes are zero.
base::Result<RealitySessionID> SealRealitySessionID(const RealityAuthKey& key, std::span<const uint8_t> random,
                                                    std::span<const uint8_t> zeroedHello, const RealityTicket& t);
// The reverse; fails when the tag does not verify or the four leading bytes are not zero.
base::Result<RealityTicket> OpenRealitySessionID(const RealityAuthKey& key, std::span<const uint8_t> random,
                                                 std::span<const uint8_t> zeroedHello,
                                                 std::span<const uint8_t> sessionID);

// HMAC-SHA-512 keyed with key over the certificate's Ed25519 public key.
RealityCertMAC RealityCertificateMAC(const RealityAuthKey& key, std::span<const uint8_t> ed25519Public);

}  // namespace halvik::transport
