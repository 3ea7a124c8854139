#include "transport/tls/hybrid_share.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace halvik::tls {

const base::Error ErrInvalidKeyShare = base::New("x25519mlkem768: invalid key share");

namespace {

const base::Error ErrX25519 = base::New("x25519mlkem768: x25519 failed");

// An X25519 key from its private half, with its public value written to publicOut.
base::Result<std::shared_ptr<EVP_PKEY>> x25519Key(std::span<const uint8_t, kX25519KeySize> priv,
                                                  uint8_t* publicOut) {
  std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  size_t len = kX25519KeySize;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicOut, &len) != 1 || len != kX25519KeySize)
    return ErrX25519;
  return key;
}

// X25519(key, peer) into out. The peer's value is the only outside input, so a failed
// derivation is the peer's fault; libcrypto fails it on the all-zero secret of a low-order point.
base::Error x25519Shared(EVP_PKEY* key, std::span<const uint8_t> peer, uint8_t* out) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peerKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), EVP_PKEY_free);
  if (!peerKey) return ErrX25519;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return ErrX25519;
  size_t len = kX25519KeySize;
  if (EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &len) != 1 || len != kX25519KeySize) {
    ERR_clear_error();  // the refusal is reported here, not left on the thread's queue
    return base::Errorf("{}: x25519 with the peer's value failed", ErrInvalidKeyShare);
  }
  return {};
}

base::Error randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1)
    return base::New("x25519mlkem768: secure random source failed");
  return {};
}

}  // namespace

base::Result<HybridClientShare> HybridClientShare::FromSeeds(
    std::span<const uint8_t, mlkem768::kSeedSize> d, std::span<const uint8_t, mlkem768::kSeedSize> z,
    std::span<const uint8_t, kX25519KeySize> x25519Private) {
  auto kp = mlkem768::GenerateKeyFromSeeds(d, z);
  if (!kp) return base::Errorf("x25519mlkem768: {}", kp.error());
  return FromKeys(kp->decapsKey.bytes(), x25519Private);
}

base::Result<HybridClientShare> HybridClientShare::FromKeys(
    std::span<const uint8_t> decapsKey, std::span<const uint8_t, kX25519KeySize> x25519Private) {
  if (base::Error err = mlkem768::CheckDecapsKey(decapsKey))
    return base::Errorf("x25519mlkem768: {}", err);
  HybridClientShare share;
  std::copy(decapsKey.begin(), decapsKey.end(), share.decapsKey_.data());
  auto ek = decapsKey.subspan(mlkem768::kEncapsKeyOffset, mlkem768::kEncapsKeySize);
  std::copy(ek.begin(), ek.end(), share.keyExchange_.begin());
  auto key = x25519Key(x25519Private, share.keyExchange_.data() + mlkem768::kEncapsKeySize);
  if (!key) return key.error();
  share.x25519_ = std::move(*key);
  return share;
}

base::Result<HybridClientShare> HybridClientShare::Generate() {
  mlkem768::SecretBytes<2 * mlkem768::kSeedSize + kX25519KeySize> r;
  if (base::Error err = randomBytes(r.bytes())) return err;
  const uint8_t* p = r.data();
  return FromSeeds(std::span<const uint8_t, mlkem768::kSeedSize>(p, mlkem768::kSeedSize),
                   std::span<const uint8_t, mlkem768::kSeedSize>(p + mlkem768::kSeedSize, mlkem768::kSeedSize),
                   std::span<const uint8_t, kX25519KeySize>(p + 2 * mlkem768::kSeedSize, kX25519KeySize));
}

base::Result<HybridSecret> HybridClientShare::Finish(std::span<const uint8_t> server) const {
  if (server.size() != kHybridServerShareSize)
    return base::Errorf("{}: server share of {} bytes, want {}", ErrInvalidKeyShare, server.size(),
                        kHybridServerShareSize);
  auto ss = mlkem768::Decapsulate(decapsKey_.bytes(), server.first(mlkem768::kCiphertextSize));
  if (!ss) return base::Errorf("x25519mlkem768: {}", ss.error());
  HybridSecret secret;
  std::copy_n(ss->data(), mlkem768::kSharedSecretSize, secret.data());
  if (base::Error err = x25519Shared(x25519_.get(), server.subspan(mlkem768::kCiphertextSize),
                                     secret.data() + mlkem768::kSharedSecretSize))
    return err;
  return secret;
}

base::Result<HybridServerShare> RespondToHybridShareWith(
    std::span<const uint8_t> client, std::span<const uint8_t, mlkem768::kMessageSize> m,
    std::span<const uint8_t, kX25519KeySize> x25519Private) {
  if (client.size() != kHybridClientShareSize)
    return base::Errorf("{}: client share of {} bytes, want {}", ErrInvalidKeyShare, client.size(),
                        kHybridClientShareSize);
  auto enc = mlkem768::EncapsulateWith(client.first(mlkem768::kEncapsKeySize), m);
  if (!enc) {
    if (base::Is(enc.error(), mlkem768::ErrInvalidEncapsKey))
      return base::Errorf("{}: {}", ErrInvalidKeyShare, enc.error());
    return base::Errorf("x25519mlkem768: {}", enc.error());
  }
  HybridServerShare out;
  std::copy(enc->ciphertext.begin(), enc->ciphertext.end(), out.keyExchange.begin());
  auto key = x25519Key(x25519Private, out.keyExchange.data() + mlkem768::kCiphertextSize);
  if (!key) return key.error();
  std::copy_n(enc->sharedSecret.data(), mlkem768::kSharedSecretSize, out.secret.data());
  if (base::Error err = x25519Shared(key->get(), client.subspan(mlkem768::kEncapsKeySize),
                                     out.secret.data() + mlkem768::kSharedSecretSize))
    return err;
  return out;
}

base::Result<HybridServerShare> RespondToHybridShare(std::span<const uint8_t> client) {
  mlkem768::SecretBytes<mlkem768::kMessageSize + kX25519KeySize> r;
  if (base::Error err = randomBytes(r.bytes())) return err;
  return RespondToHybridShareWith(
      client, std::span<const uint8_t, mlkem768::kMessageSize>(r.data(), mlkem768::kMessageSize),
      std::span<const uint8_t, kX25519KeySize>(r.data() + mlkem768::kMessageSize, kX25519KeySize));
}

}  // namespace halvik::tls
