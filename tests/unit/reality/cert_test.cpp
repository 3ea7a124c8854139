// The server's MAC-carrying certificate and the client's check of it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "transport/reality_cert_check.h"
#include "transport/reality_server_cert.h"

namespace halvik::transport {
namespace {

// A self-signed certificate with a genuine signature over a fresh key of the given type.
std::vector<uint8_t> SelfSigned(const char* type, const char* param) {
  EVP_PKEY* key = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  EXPECT_GT(X509_sign(x, key, param ? EVP_sha256() : nullptr), 0) << type;
  std::vector<uint8_t> der(i2d_X509(x, nullptr));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

RealityAuthKey Key(uint8_t fill) {
  RealityAuthKey k;
  k.fill(fill);
  return k;
}

TEST(RealityCertificate, OnlyTheMacForTheSameKeyPasses) {
  auto cert = RealityServerCertificate::Generate("www.example.com");
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  std::vector<uint8_t> good = cert->For(Key(1));
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  const std::string refused = "reality: server did not authenticate";
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    std::string want;  // "" accepted; "x509: " a parse error
  };
  const Case cases[] = {
      {"MAC for this key", good, ""},
      {"MAC for another key", cert->For(Key(2)), refused},
      {"genuine Ed25519 signature", SelfSigned("ED25519", nullptr), refused},
      {"P-256 key", SelfSigned("EC", "P-256"), refused},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 10), "x509: "},
      {"bytes after the certificate", trailing, "x509: "},
      {"empty", {}, "x509: "},
  };
  for (const Case& c : cases) {
    base::Error err = CheckRealityCertificate(c.der, Key(1));
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.text().substr(0, c.want.size()), c.want) << c.name << ": " << err.text();
    }
  }
}

TEST(RealityCertificate, CarriesItsKeyAndTheMacAsSignature) {
  auto cert = RealityServerCertificate::Generate("www.example.com");
  ASSERT_TRUE(cert.ok());
  std::vector<uint8_t> der = cert->For(Key(9));
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  uint8_t pub[32];
  size_t len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(X509_get0_pubkey(x), pub, &len), 1);
  EXPECT_TRUE(std::equal(pub, pub + 32, cert->publicKey().begin(), cert->publicKey().end()));
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  RealityCertMAC mac = RealityCertificateMAC(Key(9), pub);
  ASSERT_EQ(ASN1_STRING_length(sig), 64);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), ASN1_STRING_get0_data(sig)));
  X509_free(x);
  // Two certificates differ only in the MAC.
  std::vector<uint8_t> other = cert->For(Key(10));
  ASSERT_EQ(other.size(), der.size());
  EXPECT_TRUE(std::equal(der.begin(), der.end() - 64, other.begin()));
  EXPECT_FALSE(std::equal(der.end() - 64, der.end(), other.end() - 64));
}

}  // namespace
}  // namespace halvik::transport
