#include "transport/reality_cert_check.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace halvik::transport {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

base::Error parseError() {
  unsigned long code = ERR_get_error();
  char buf[256] = "malformed certificate";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::New(fmt::format("x509: {}", buf));
}

}  // namespace

base::Error CheckRealityCertificate(std::span<const uint8_t> der, const RealityAuthKey& authKey) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return parseError();
  base::Error refused = base::New("reality: server did not authenticate");
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (!pub || EVP_PKEY_get_id(pub) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return refused;
  }
  uint8_t key[32];
  size_t keyLen = sizeof key;
  if (EVP_PKEY_get_raw_public_key(pub, key, &keyLen) != 1 || keyLen != sizeof key) {
    ERR_clear_error();
    return refused;
  }
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  RealityCertMAC want = RealityCertificateMAC(authKey, key);
  if (!sig || static_cast<size_t>(ASN1_STRING_length(sig)) != want.size() ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(sig), want.data(), want.size()) != 0)
    return refused;
  return {};
}

}  // namespace halvik::transport
