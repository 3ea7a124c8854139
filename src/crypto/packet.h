// Packet protection: the Keys of one handshake, sealing and opening packets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "crypto/keys.h"
#include "crypto/noise.h"

namespace halvik::crypto {

// Packet number bytes, then ciphertext, then the tag.
inline constexpr size_t packetNumberLen = 8;
inline constexpr size_t packetOverhead = packetNumberLen + noise::tagLen;  // 24
// Reserved: the nonce that derives the header-protection keys. Never sealed, never opened.
inline constexpr uint64_t reservedPacketNumber = ~uint64_t{0};

// "packet authentication failed": every failure of Open.
extern const base::Error errPacketAuth;

struct Opened {
  uint64_t Number = 0;
  std::span<uint8_t> Payload;  // a view into the opened packet
};

// The protection keys of one handshake seen from one side: send seals, recv opens.
// Seal and Open are const and safe to call from any number of threads at once.
class Keys {
 public:
  Keys() = default;

  // Writes one protected packet of payload.size() + 24 bytes to the front of out, which must
  // have that room. payload is either exactly out.subspan(8, payload.size()) (built in place)
  // or does not overlap out. Returns the packet.
  // Number 2^64 - 1 is reserved and aborts (the sender's packet numbers never reach it).
  std::span<uint8_t> SealInto(std::span<uint8_t> out, uint64_t number,
                              std::span<const uint8_t> payload) const;
  // Appends one protected packet to out and returns out; payload must not point into out.
  std::vector<uint8_t>& Seal(std::vector<uint8_t>& out, uint64_t number,
                             std::span<const uint8_t> payload) const;

  // Authenticates and decrypts packet in place. A packet shorter than 24 bytes is left
  // untouched; on any other failure its content is unspecified afterwards.
  base::Result<Opened> Open(std::span<uint8_t> packet) const;
  // Open with the opened packet written to out, which is either packet itself or does not
  // overlap it and has room for packet.size() bytes; packet is only read. The payload views out.
  base::Result<Opened> OpenTo(std::span<const uint8_t> packet, std::span<uint8_t> out) const;

 private:
  friend base::Result<Keys> newKeys(const noise::CipherState*, const noise::CipherState*);
  Key send{};
  Key recv{};
  Key sendHP{};
  Key recvHP{};
};

// Keys from the transport states of a finished handshake, the sending one first; fails with
// "missing cipher state" when either is absent or has no key.
base::Result<Keys> newKeys(const noise::CipherState* send, const noise::CipherState* recv);

// The 8 header-protection mask bytes for a 16-byte sample: ChaCha20 keyed with hp, block
// counter the first 4 sample bytes (little-endian), nonce the other 12.
std::array<uint8_t, 8> headerMask(const Key& hp, std::span<const uint8_t, 16> sample);

}  // namespace halvik::crypto
