/*
 * Seals and opens packets laid out as a masked 8-byte number, ciphertext and tag. Sealing
 * authenticates the clear number with the payload, then masks it with bytes derived from a sample
 * of the sealed output. Opening takes the same sample, unmasks the number and only then decrypts,
 * since the number serves the cipher as both nonce and associated data. The masking keys are
 * derived once, in newKeys, from the transport key of each direction.
 */
#include "crypto/packet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/aead.h"
#include "crypto/chacha20_block.h"

namespace halvik::crypto {

const base::Error errPacketAuth = base::New("packet authentication failed");

namespace {

constexpr size_t sampleLen = 16;
constexpr std::array<uint8_t, 6> hpLabel = {'h', 'k', '2', ' ', 'h', 'p'};

// For a caller's mistake, which ends the process; a bad packet from the peer is an ordinary error
// instead.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "crypto: %s\n", what);
  std::abort();
}

// Big-endian: 258 is written as six zero bytes, then 01 02.
void putNumber(uint8_t* p, uint64_t n) {
  for (int i = 7; i >= 0; --i, n >>= 8) p[i] = static_cast<uint8_t>(n);
}

uint64_t getNumber(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | p[i];
  return n;
}

// XORs the mask of the sample at p + 8 into p[0..8].
void applyMask(const Key& hp, uint8_t* p) {
  const auto mask = headerMask(hp, std::span<const uint8_t, sampleLen>(p + packetNumberLen, sampleLen));
  for (size_t i = 0; i < mask.size(); ++i) p[i] ^= mask[i];
}

Key headerKey(const Key& aeadKey) {
  std::array<uint8_t, keyLen + aead::tagLen> out;
  const std::array<uint8_t, keyLen> zero{};
  // Of the 48 bytes sealed from 32 zeros, the first 32 become the key and the tag is dropped.
  aead::seal(aeadKey, reservedPacketNumber, hpLabel, zero, out.data());
  Key hp;
  std::copy_n(out.begin(), keyLen, hp.begin());
  return hp;
}

}  // namespace

std::array<uint8_t, 8> headerMask(const Key& hp, std::span<const uint8_t, 16> sample) {
  uint32_t counter = 0;
  // Runs from byte 3 down to 0, so sample bytes 01 02 00 00 give 0x0201, or 513.
  for (int i = 3; i >= 0; --i) counter = (counter << 8) | sample[i];
  const auto block = chacha20Block(hp, counter, sample.subspan<4, 12>());
  std::array<uint8_t, 8> mask;
  std::copy_n(block.begin(), mask.size(), mask.begin());
  return mask;
}

base::Result<Keys> newKeys(const noise::CipherState* send, const noise::CipherState* recv) {
  if (!send || !recv || !send->HasKey() || !recv->HasKey())
    return base::New("missing cipher state");
  Keys k;
  k.send = send->key();
  k.recv = recv->key();
  k.sendHP = headerKey(k.send);
  k.recvHP = headerKey(k.recv);
  return k;
}

std::span<uint8_t> Keys::SealInto(std::span<uint8_t> out, uint64_t number,
                                  std::span<const uint8_t> payload) const {
  if (number == reservedPacketNumber) fault("packet number 2^64-1 is reserved");
  const size_t size = payload.size() + packetOverhead;
  if (out.size() < size) fault("seal buffer too small");
  uint8_t* p = out.data();
  putNumber(p, number);
  // The number must still be clear here, and masking must follow because its sample is this
  // output. An empty payload still fills the sample: it is then the 16-byte tag.
  aead::seal(send, number, {p, packetNumberLen}, payload, p + packetNumberLen);
  applyMask(sendHP, p);
  return out.first(size);
}

std::vector<uint8_t>& Keys::Seal(std::vector<uint8_t>& out, uint64_t number,
                                 std::span<const uint8_t> payload) const {
  // Kept as an offset because resize may move the buffer. With 10 bytes held and a 100-byte
  // payload, out grows to 134 and the packet starts at 10.
  const size_t start = out.size();
  out.resize(start + payload.size() + packetOverhead);
  SealInto(std::span(out).subspan(start), number, payload);
  return out;
}

base::Result<Opened> Keys::Open(std::span<uint8_t> packet) const { return OpenTo(packet, packet); }

base::Result<Opened> Keys::OpenTo(std::span<const uint8_t> packet, std::span<uint8_t> out) const {
  // This minimum also guarantees the 16 sample bytes after the number.
  if (packet.size() < packetOverhead) return errPacketAuth;
  if (out.size() < packet.size()) fault("open buffer too small");
  const uint8_t* in = packet.data();
  uint8_t* o = out.data();
  const auto mask = headerMask(recvHP, packet.subspan<packetNumberLen, sampleLen>());
  for (size_t i = 0; i < mask.size(); ++i) o[i] = in[i] ^ mask[i];
  const uint64_t number = getNumber(o);
  // The reserved number is the nonce of the header-protection keys; a packet claiming it is
  // refused rather than decrypted under a reused nonce.
  if (number == reservedPacketNumber) return errPacketAuth;
  if (!aead::open(recv, number, {o, packetNumberLen}, packet.subspan(packetNumberLen),
                  o + packetNumberLen))
    return errPacketAuth;
  return Opened{number, out.subspan(packetNumberLen, packet.size() - packetOverhead)};
}

}  // namespace halvik::crypto
