/*
 * Runs the Noise IK handshake in three layers. HandshakeState orders the key agreements and
 * messages, SymmetricState folds each result into a chaining key and a transcript hash, and
 * CipherState encrypts under the current key with a counting nonce. Both roles must mix the same
 * values in the same order, because the hash is the associated data of each encryption: any
 * difference makes the next tag check fail. Split then derives the transport keys from the final
 * chaining key.
 */
#include "crypto/noise.h"

#include <algorithm>

#include "base/rand.h"
#include "crypto/aead.h"
#include "crypto/hash.h"

namespace halvik::crypto::noise {
namespace {

constexpr std::string_view protocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
constexpr uint64_t maxNonce = ~uint64_t{0};  // reserved by the framework

base::Error errAuth() { return base::New("noise: message authentication failed"); }

}  // namespace

base::Result<std::vector<uint8_t>> CipherState::EncryptWithAd(std::span<const uint8_t> ad,
                                                              std::span<const uint8_t> plaintext) {
  if (!hasKey_) return std::vector<uint8_t>(plaintext.begin(), plaintext.end());
  // Tested before use, since a nonce repeated under one key would expose both messages' keystream.
  if (n_ == maxNonce) return base::New("noise: nonce exhausted");
  std::vector<uint8_t> out(plaintext.size() + tagLen);
  aead::seal(key_, n_++, ad, plaintext, out.data());
  return out;
}

base::Result<std::vector<uint8_t>> CipherState::DecryptWithAd(std::span<const uint8_t> ad,
                                                              std::span<const uint8_t> ciphertext) {
  if (!hasKey_) return std::vector<uint8_t>(ciphertext.begin(), ciphertext.end());
  if (n_ == maxNonce) return base::New("noise: nonce exhausted");
  // Keeps the subtraction below from wrapping around.
  if (ciphertext.size() < tagLen) return errAuth();
  std::vector<uint8_t> out(ciphertext.size() - tagLen);
  // The counter moves only after a good tag, so a rejected message does not put it out of step
  // with the sender's.
  if (!aead::open(key_, n_, ad, ciphertext, out.data())) return errAuth();
  ++n_;
  return out;
}

SymmetricState::SymmetricState(std::string_view name) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  // A name of up to 32 bytes is used as it is, padded with zeros. protocolName has 33 characters,
  // so it is hashed.
  if (bytes.size() <= hashLen)
    std::copy(bytes.begin(), bytes.end(), h_.begin());
  else
    h_ = blake2s({bytes});
  ck_ = h_;
}

void SymmetricState::MixHash(std::span<const uint8_t> data) { h_ = blake2s({h_, data}); }

void SymmetricState::MixKey(std::span<const uint8_t> ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  // The fresh CipherState starts again at nonce 0, which is sound because its key is new.
  cs_ = CipherState(k);
}

base::Result<std::vector<uint8_t>> SymmetricState::EncryptAndHash(
    std::span<const uint8_t> plaintext) {
  // The hash from before this message is the associated data; the ciphertext joins it only
  // afterwards, as DecryptAndHash does on the other side.
  auto ct = cs_.EncryptWithAd(h_, plaintext);
  if (ct) MixHash(*ct);
  return ct;
}

base::Result<std::vector<uint8_t>> SymmetricState::DecryptAndHash(
    std::span<const uint8_t> ciphertext) {
  auto pt = cs_.DecryptWithAd(h_, ciphertext);
  // Mixes the ciphertext, not the plaintext, to match what the sender mixed. A failed decryption
  // leaves the hash as it was.
  if (pt) MixHash(ciphertext);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  return {CipherState(k1), CipherState(k2)};
}

HandshakeState::HandshakeState(bool initiator, std::span<const uint8_t> prologue,
                               const KeyPair& self)
    : ss_(protocolName), initiator_(initiator), s_(self) {
  ss_.MixHash(prologue);
}

base::Result<HandshakeState> HandshakeState::Initiator(std::span<const uint8_t> prologue,
                                                       const KeyPair& self,
                                                       const Key& remoteStatic,
                                                       std::optional<Key> ephemeral) {
  HandshakeState hs(true, prologue, self);
  hs.rs_ = remoteStatic;
  // The initiator mixes the responder's static key and the responder its own, so the transcripts
  // agree only if the initiator has the right key.
  hs.ss_.MixHash(remoteStatic);
  if (base::Error err = hs.makeEphemeral(ephemeral)) return err;
  return hs;
}

base::Result<HandshakeState> HandshakeState::Responder(std::span<const uint8_t> prologue,
                                                       const KeyPair& self,
                                                       std::optional<Key> ephemeral) {
  HandshakeState hs(false, prologue, self);
  hs.ss_.MixHash(self.Public);
  if (base::Error err = hs.makeEphemeral(ephemeral)) return err;
  return hs;
}

base::Error HandshakeState::makeEphemeral(std::optional<Key> priv) {
  Key k{};
  if (priv) k = *priv;
  else base::SecureRandom(k);
  auto kp = KeyPairFromPrivate(k);
  if (!kp) return kp.error();
  e_ = *kp;
  return {};
}

base::Error HandshakeState::mixDH(const Key& priv, const Key& pub) {
  auto dh = x25519(priv, pub);
  if (!dh) return dh.error();
  ss_.MixKey(*dh);
  return {};
}

base::Result<std::vector<uint8_t>> HandshakeState::WriteMessage(std::span<const uint8_t> payload) {
  const int expected = initiator_ ? 0 : 1;
  if (step_ != expected) return base::New("noise: unexpected message");
  // The mixing below cannot be undone. failedStep matches neither expected step, so after an error
  // half-way both WriteMessage and ReadMessage refuse to go on.
  step_ = failedStep;  // until this message is complete
  std::vector<uint8_t> out(e_.Public.begin(), e_.Public.end());
  ss_.MixHash(e_.Public);
  if (initiator_) {  // -> e, es, s, ss
    if (base::Error err = mixDH(e_.Private, rs_)) return err;
    auto s = ss_.EncryptAndHash(s_.Public);
    if (!s) return s.error();
    // Message 1 is the 32-byte ephemeral key, 48 bytes of encrypted static key, then the payload
    // and its tag: 96 bytes plus the payload.
    out.insert(out.end(), s->begin(), s->end());
    if (base::Error err = mixDH(s_.Private, rs_)) return err;
  } else {  // <- e, ee, se
    if (base::Error err = mixDH(e_.Private, re_)) return err;
    // The initiator reaches the same secret from its static private key and re_.
    if (base::Error err = mixDH(e_.Private, rs_)) return err;
  }
  auto p = ss_.EncryptAndHash(payload);
  if (!p) return p.error();
  out.insert(out.end(), p->begin(), p->end());
  step_ = expected + 1;
  return out;
}

base::Result<std::vector<uint8_t>> HandshakeState::ReadMessage(std::span<const uint8_t> message) {
  const int expected = initiator_ ? 1 : 0;
  if (step_ != expected) return base::New("noise: unexpected message");
  // An empty payload still has a tag: message 2 needs at least 32 + 16 = 48 bytes, message 1 at
  // least 64 + 32 = 96. A shorter one is refused before the step changes, so the state can still
  // read another.
  const size_t minLen = initiator_ ? keyLen + tagLen : keyLen + keyLen + 2 * tagLen;
  if (message.size() < minLen) return base::New("noise: message too short");
  step_ = failedStep;
  std::copy_n(message.begin(), keyLen, re_.begin());
  ss_.MixHash(re_);
  auto rest = message.subspan(keyLen);
  if (initiator_) {  // <- e, ee, se
    if (base::Error err = mixDH(e_.Private, re_)) return err;
    if (base::Error err = mixDH(s_.Private, re_)) return err;
  } else {  // -> e, es, s, ss
    if (base::Error err = mixDH(s_.Private, re_)) return err;
    auto s = ss_.DecryptAndHash(rest.first(keyLen + tagLen));
    if (!s) return s.error();
    std::copy_n(s->begin(), keyLen, rs_.begin());
    rest = rest.subspan(keyLen + tagLen);
    // Decrypting rs_ does not show that the sender owns it. This agreement makes the payload's key
    // depend on the matching private key, so the tag check below is what proves it.
    if (base::Error err = mixDH(s_.Private, rs_)) return err;
  }
  auto p = ss_.DecryptAndHash(rest);
  if (!p) return p.error();
  step_ = expected + 1;
  return p;
}

}  // namespace halvik::crypto::noise
