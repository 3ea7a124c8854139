// The REALITY server's certificate: an Ed25519 key made at start-up and a certificate over it,
// whose signature field is replaced per connection by the MAC that proves the server derived
// the client's authentication key.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "transport/reality_auth.h"

namespace halvik::transport {

class RealityServerCertificate {
 public:
  // A fresh Ed25519 key and a certificate for commonName over it.
  static base::Result<RealityServerCertificate> Generate(std::string_view commonName);

  // The certificate (DER) with the MAC for authKey as its signature.
  std::vector<uint8_t> For(const RealityAuthKey& authKey) const;
  // The key that signs CertificateVerify.
  EVP_PKEY* key() const { return key_.get(); }
  std::span<const uint8_t> publicKey() const { return publicKey_; }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  RealityServerCertificate() = default;

  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::array<uint8_t, 32> publicKey_{};
  std::vector<uint8_t> der_;  // its last 64 bytes are the signature
};

}  // namespace halvik::transport
