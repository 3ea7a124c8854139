// Keys, self-signed certificates and signatures made in memory, for tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "transport/tls/bytes.h"

namespace halvik::tls::testing {

struct PkeyDelete {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDelete>;

// "P-256", "P-384" or "ED25519".
inline Pkey MakeKey(const std::string& kind) {
  if (kind == "ED25519") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str()));
}

// A self-signed certificate for key, as DER.
inline Bytes SelfSigned(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("halvik.test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  bool ed = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  X509_sign(x, key, ed ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// A signature over content with key, using the digest of the scheme (none for Ed25519).
inline Bytes Sign(EVP_PKEY* key, const EVP_MD* md, ByteView content) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes sig;
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, content.data(), content.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(ctx, sig.data(), &n, content.data(), content.size()) == 1) sig.resize(n);
    else sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace halvik::tls::testing
