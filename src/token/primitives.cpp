/*
 * Wraps OpenSSL's EVP interface in functions for X25519, HKDF, ChaCha20-Poly1305, Ed25519 and
 * random bytes. Callers pass raw key bytes; the OpenSSL handles built from them live for one call
 * and are freed by their unique_ptr on each return path. Aead stores just its key and makes a new
 * cipher context per call, so its const methods share no context. Failures come back as an Error,
 * except in ed25519Verify, which answers false.
 */
#include "token/primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace halvik::token {
namespace {

// Deleters for unique_ptr, needed because OpenSSL objects must go back through their own free
// function rather than delete.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A refused input leaves entries on libcrypto's thread-local error queue; other code on the
// thread reads that queue, so every failure here empties it.
base::Error failure(std::string text) {
  ERR_clear_error();
  return base::New(std::move(text));
}

// Null when OpenSSL refuses the bytes, such as a length that does not fit the type, so callers
// test the result before using it.
Pkey privateKey(int type, ByteView raw) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}
Pkey publicKey(int type, ByteView raw) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
}

base::Result<Key32> rawPublic(const Pkey& key) {
  Key32 out{};
  // Goes in as the room in out and comes back as the bytes written; the test below demands exactly
  // 32, so a partly filled key is never returned.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
    return failure("crypto: cannot read public key");
  return out;
}

// OpenSSL wants a non-null pointer even for empty buffers.
const uint8_t* ptr(ByteView v) {
  // Static, so the address stays valid after the return; with a length of 0 the byte itself is not
  // read.
  static const uint8_t empty = 0;
  return v.empty() ? &empty : v.data();
}

}  // namespace

base::Result<Key32> x25519Public(ByteView priv) {
  if (priv.size() != 32)
    return base::Errorf("x25519: bad scalar length: {}, expected 32", priv.size());
  Pkey key = privateKey(EVP_PKEY_X25519, priv);
  if (!key) return failure("x25519: bad private key");
  return rawPublic(key);
}

base::Result<Key32> x25519(ByteView priv, ByteView peer) {
  if (priv.size() != 32)
    return base::Errorf("x25519: bad scalar length: {}, expected 32", priv.size());
  if (peer.size() != 32)
    return base::Errorf("x25519: bad point length: {}, expected 32", peer.size());
  Pkey self = privateKey(EVP_PKEY_X25519, priv);
  Pkey other = publicKey(EVP_PKEY_X25519, peer);
  // Either handle may be null here, and one test before the context is made covers both.
  if (!self || !other) return failure("x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
  Key32 out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero result, which is what a low-order peer key gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return failure("x25519: bad input point: low order point");
  return out;
}

// Runs HKDF's extract and expand steps in one call, the mode OpenSSL uses when none is set. An
// empty salt or info is allowed and goes in with length 0.
base::Result<Key32> hkdfSha256(ByteView secret, ByteView salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return failure("crypto: HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return failure("crypto: HKDF unavailable");
  // A writable array because the parameter constructor takes a non-const char pointer; the 0
  // passed as its size makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // These entries hold pointers, not copies: digest, secret, salt and info must all stay alive
  // until EVP_KDF_derive returns. The end entry stops OpenSSL from reading past the array.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ptr(secret)),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(ptr(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<char*>(info.empty() ? "" : info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key32 out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return failure("crypto: HKDF failed");
  return out;
}

// The caller must not use a nonce twice under one key: ChaCha20-Poly1305 loses both secrecy and
// authenticity if that happens.
base::Result<Bytes> Aead::seal(const Nonce& nonce, ByteView plaintext, ByteView ad) const {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The cipher adds no padding, so 100 bytes of plaintext give 116: ciphertext at 0 to 99 and the
  // tag from offset 100.
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  // The order is fixed: associated data first, marked by a null output pointer, then the
  // plaintext, and the tag can be fetched only after the final step. The && chain stops at the
  // first failure.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(),
                               nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, ptr(ad), static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &len, ptr(plaintext),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize,
                                out.data() + plaintext.size()) == 1;
  if (!ok) return failure("chacha20poly1305: encryption failed");
  return out;
}

base::Result<Bytes> Aead::open(const Nonce& nonce, ByteView sealed, ByteView ad) const {
  if (sealed.size() < kTagSize) return failure("chacha20poly1305: message authentication failed");
  // A 116-byte input splits into 100 bytes of ciphertext and the last 16 as tag. The size test
  // above keeps this subtraction from wrapping around.
  size_t n = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  int len = 0;
  // Copied because the control call takes a non-const pointer, while sealed is a read-only view.
  Bytes tag(sealed.begin() + n, sealed.end());
  // Decryption writes to out before anything is authenticated; the tag is compared in the final
  // step, so it must be set before that. Until ok is known to be true, out must not leave this
  // method.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(),
                               nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, ptr(ad), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, ptr(sealed), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) == 1;
  if (!ok) return failure("chacha20poly1305: message authentication failed");
  return out;
}

// Wrong sizes, an unusable key and a signature that does not match all give the same false, so a
// caller cannot tell them apart.
bool ed25519Verify(ByteView pub, ByteView message, ByteView signature) {
  if (pub.size() != 32 || signature.size() != kSignatureSize) return false;
  Pkey key = publicKey(EVP_PKEY_ED25519, pub);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing and takes the whole message
  // in one call. OpenSSL may return 0 or a negative number on failure, so just 1 counts as a
  // match.
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message),
                             message.size()) == 1;
  // The bool result does not pass through failure, so the error queue is emptied here instead.
  if (!ok) ERR_clear_error();
  return ok;
}

base::Result<Bytes> ed25519Sign(ByteView seed, ByteView message) {
  if (seed.size() != 32) return failure("ed25519: private key must be 32 bytes");
  Pkey key = privateKey(EVP_PKEY_ED25519, seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(kSignatureSize);
  // Holds the room in sig on the way in and the signature's length on the way out, which must
  // again be 64.
  size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 ||
      len != kSignatureSize)
    return failure("ed25519: signing failed");
  return sig;
}

base::Result<Key32> ed25519Public(ByteView seed) {
  if (seed.size() != 32) return failure("ed25519: private key must be 32 bytes");
  Pkey key = privateKey(EVP_PKEY_ED25519, seed);
  if (!key) return failure("ed25519: bad private key");
  return rawPublic(key);
}

// An empty Error means success. After a failure, out must not be used as key material.
base::Error randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return failure("crypto: secure random source failed");
  return {};
}

}  // namespace halvik::token
