/*
 * Derives X25519 public keys and shared secrets through OpenSSL, and leaves the text form to
 * base::DecodeKey. The OpenSSL objects sit in unique pointers, so early error returns free them
 * too. Failures come back as errors, not aborts.
 */
#include "crypto/keys.h"

#include <openssl/evp.h>

#include <memory>

#include "base/keys.h"

namespace halvik::crypto {
namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using pkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree>;

// Reads keyLen bytes from priv and gives a null pointer when OpenSSL fails, which both callers
// test.
pkeyPtr privateKey(const uint8_t* priv) {
  return pkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, keyLen));
}

}  // namespace

base::Result<KeyPair> KeyPairFromPrivate(std::span<const uint8_t> priv) {
  // Checked before the copy, which would otherwise run past the 32-byte array or leave part of it
  // zero.
  if (priv.size() != keyLen)
    return base::Errorf("private key must be 32 bytes, got {}", priv.size());
  KeyPair kp;
  std::copy(priv.begin(), priv.end(), kp.Private.begin());
  pkeyPtr key = privateKey(kp.Private.data());
  // Passes the buffer's size in and brings the written length back, hence the comparison
  // afterwards.
  size_t len = keyLen;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), kp.Public.data(), &len) != 1 || len != keyLen)
    return base::New("x25519: cannot derive the public key");
  return kp;
}

base::Result<Key> DecodeKey(std::string_view text) { return base::DecodeKey(text); }

// Each end calls this with its own private key and the other's public key, and both get the same
// secret.
base::Result<Key> x25519(const Key& priv, const Key& pub) {
  pkeyPtr self = privateKey(priv.data());
  pkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!self || !peer) return base::New("x25519: bad key");
  pkeyCtxPtr ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
  Key out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero result, which only a low-order public key produces.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return base::New("x25519: low-order public key");
  return out;
}

}  // namespace halvik::crypto
