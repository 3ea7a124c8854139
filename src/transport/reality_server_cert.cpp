#include "transport/reality_server_cert.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

namespace halvik::transport {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

base::Error failed(const char* what) {
  ERR_clear_error();
  return base::New(fmt::format("reality certificate: {} failed", what));
}

}  // namespace

base::Result<RealityServerCertificate> RealityServerCertificate::Generate(std::string_view commonName) {
  RealityServerCertificate c;
  c.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!c.key_) return failed("key generation");
  size_t len = c.publicKey_.size();
  if (EVP_PKEY_get_raw_public_key(c.key_.get(), c.publicKey_.data(), &len) != 1) return failed("public key");

  std::unique_ptr<X509, X509Free> x(X509_new());
  std::string cn(commonName.empty() ? "localhost" : commonName);
  X509_NAME* name = x ? X509_get_subject_name(x.get()) : nullptr;
  if (!name || !X509_set_version(x.get(), X509_VERSION_3) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) ||
      !X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 86400) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                  -1, -1, 0) ||
      !X509_set_issuer_name(x.get(), name) || !X509_set_pubkey(x.get(), c.key_.get()) ||
      X509_sign(x.get(), c.key_.get(), nullptr) <= 0)
    return failed("certificate");
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return failed("encoding");
  c.der_.resize(n);
  unsigned char* p = c.der_.data();
  i2d_X509(x.get(), &p);

  // The signature BIT STRING closes the encoding; the MAC has the same 64-byte length.
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  if (!sig || ASN1_STRING_length(sig) != 64 ||
      !std::equal(c.der_.end() - 64, c.der_.end(), ASN1_STRING_get0_data(sig)))
    return failed("signature layout");
  return c;
}

std::vector<uint8_t> RealityServerCertificate::For(const RealityAuthKey& authKey) const {
  std::vector<uint8_t> der = der_;
  RealityCertMAC mac = RealityCertificateMAC(authKey, publicKey_);
  std::copy(mac.begin(), mac.end(), der.end() - 64);
  return der;
}

}  // namespace halvik::transport
