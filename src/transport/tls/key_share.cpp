#include "transport/tls/key_share.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "transport/tls/alert.h"

namespace halvik::tls {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Derives the shared secret of two keys of the same type.
base::Result<Bytes> derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
    return Fail(Alert::IllegalParameter, "invalid server key share");
  Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0)
    return Fail(Alert::IllegalParameter, "invalid server key share");
  out.resize(n);
  return out;
}

class EcShare : public ClientKeyShare {
 public:
  EcShare(uint16_t group, Pkey key, Bytes pub) : group_(group), key_(std::move(key)), pub_(std::move(pub)) {}
  uint16_t group() const override { return group_; }
  ByteView keyExchange() const override { return pub_; }
  base::Result<Bytes> Finish(ByteView server) const override {
    // Only the uncompressed form is allowed (RFC 8446 section 4.2.8.2).
    if (server.size() != pub_.size() || server[0] != 0x04)
      return Fail(Alert::IllegalParameter, "invalid server key share");
    Pkey peer(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key_.get()) <= 0 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), server.data(), server.size()) <= 0)
      return Fail(Alert::IllegalParameter, "invalid server key share");
    return derive(key_.get(), peer.get());
  }

 private:
  uint16_t group_;
  Pkey key_;
  Bytes pub_;
};

}  // namespace

base::Result<Bytes> X25519(ByteView privateKey, ByteView peerPublic) {
  if (privateKey.size() != 32 || peerPublic.size() != 32)
    return Fail(Alert::IllegalParameter, "invalid server key share");
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
  if (!mine || !peer) return Fail(Alert::IllegalParameter, "invalid server key share");
  auto out = derive(mine.get(), peer.get());
  if (!out) return out;
  uint8_t acc = 0;
  for (uint8_t b : *out) acc |= b;
  if (acc == 0) return Fail(Alert::IllegalParameter, "invalid server key share");
  return out;
}

base::Result<std::unique_ptr<X25519Share>> X25519Share::Generate() {
  std::array<uint8_t, 32> priv{};
  if (RAND_bytes(priv.data(), 32) != 1) return Fail(Alert::InternalError, "no random bytes");
  auto s = FromPrivate(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  return s;
}

base::Result<std::unique_ptr<X25519Share>> X25519Share::FromPrivate(ByteView privateKey) {
  if (privateKey.size() != 32) return Fail(Alert::InternalError, "x25519 private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  std::unique_ptr<X25519Share> s(new X25519Share());
  size_t n = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), s->public_.data(), &n) <= 0 || n != 32)
    return Fail(Alert::InternalError, "x25519 key generation failed");
  std::copy(privateKey.begin(), privateKey.end(), s->private_.begin());
  return s;
}

X25519Share::~X25519Share() { OPENSSL_cleanse(private_.data(), private_.size()); }

base::Result<Bytes> X25519Share::Finish(ByteView serverKeyExchange) const {
  return X25519(private_, serverKeyExchange);
}

base::Result<std::unique_ptr<ClientKeyShare>> GenerateEcShare(uint16_t group) {
  const char* curve = group == kGroupP256 ? "P-256" : group == kGroupP384 ? "P-384" : nullptr;
  if (!curve) return Fail(Alert::IllegalParameter, "unsupported group");
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!key) return Fail(Alert::InternalError, "ec key generation failed");
  // Uncompressed points are OpenSSL's default encoding.
  unsigned char* pub = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(key.get(), &pub);
  if (n == 0) return Fail(Alert::InternalError, "ec key encoding failed");
  Bytes bytes(pub, pub + n);
  OPENSSL_free(pub);
  return std::unique_ptr<ClientKeyShare>(new EcShare(group, std::move(key), std::move(bytes)));
}

}  // namespace halvik::tls
