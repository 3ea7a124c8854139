// The server's signature over the transcript, checked against the leaf certificate's key.
#include "transport/tls/certificate_verify.h"

#include <gtest/gtest.h>

#include "unit/tls/memory_stream.h"
#include "unit/tls/test_certs.h"
#include "transport/tls/alert.h"

namespace halvik::tls {
namespace {

using namespace testing;

Alert AlertOf(const base::Error& err) {
  auto* l = base::As<LocalAlertError>(err);
  EXPECT_NE(l, nullptr) << err.text();
  return l ? l->alert() : Alert::CloseNotify;
}

TEST(CertificateVerify, SignedContent) {
  Bytes hash(32, 0xab);
  Bytes c = ServerSignedContent(hash);
  ASSERT_EQ(c.size(), 64u + 33 + 1 + 32);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 64), Bytes(64, 0x20));
  EXPECT_EQ(std::string(c.begin() + 64, c.begin() + 97), "TLS 1.3, server CertificateVerify");
  EXPECT_EQ(c[97], 0);
  EXPECT_EQ(Bytes(c.begin() + 98, c.end()), hash);
}

TEST(CertificateVerify, SchemesAndKeys) {
  Pkey p256 = MakeKey("P-256"), p384 = MakeKey("P-384"), ed = MakeKey("ED25519");
  Bytes c256 = SelfSigned(p256.get()), c384 = SelfSigned(p384.get()), ced = SelfSigned(ed.get());
  Bytes content = ServerSignedContent(Bytes(32, 1));
  Bytes other = ServerSignedContent(Bytes(32, 2));
  Bytes s256 = Sign(p256.get(), EVP_sha256(), content);
  Bytes s384 = Sign(p384.get(), EVP_sha384(), content);
  Bytes sed = Sign(ed.get(), nullptr, content);
  Bytes trailing = c256;
  trailing.push_back(0);
  struct Case {
    const char* name;
    const Bytes& cert;
    uint16_t scheme;
    const Bytes& signed_;
    const Bytes& sig;
    Alert alert;  // CloseNotify: verifies
  } cases[] = {
      {"p256", c256, kSchemeEcdsaP256Sha256, content, s256, Alert::CloseNotify},
      {"p384", c384, kSchemeEcdsaP384Sha384, content, s384, Alert::CloseNotify},
      {"ed25519", ced, kSchemeEd25519, content, sed, Alert::CloseNotify},
      {"p256 other content", c256, kSchemeEcdsaP256Sha256, other, s256, Alert::DecryptError},
      {"ed25519 other content", ced, kSchemeEd25519, other, sed, Alert::DecryptError},
      {"p384 signature under p256 key", c256, kSchemeEcdsaP256Sha256, content, s384, Alert::DecryptError},
      {"curve of another scheme", c256, kSchemeEcdsaP384Sha384, content, s256, Alert::IllegalParameter},
      {"rsa scheme on an ec key", c256, kSchemeRsaPssSha256, content, s256, Alert::IllegalParameter},
      {"ecdsa scheme on ed25519", ced, kSchemeEcdsaP256Sha256, content, sed, Alert::IllegalParameter},
      {"pkcs1 scheme", c256, 0x0401, content, s256, Alert::IllegalParameter},
      {"sha1 scheme", c256, 0x0203, content, s256, Alert::IllegalParameter},
      {"unparsable certificate", content, kSchemeEcdsaP256Sha256, content, s256, Alert::BadCertificate},
      {"certificate with trailing bytes", trailing, kSchemeEcdsaP256Sha256, content, s256, Alert::BadCertificate},
  };
  for (const auto& c : cases) {
    base::Error err = VerifyServerSignature(c.cert, c.scheme, c.signed_, c.sig);
    if (c.alert == Alert::CloseNotify)
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    else
      EXPECT_EQ(AlertOf(err), c.alert) << c.name << ": " << err.text();
  }
}

}  // namespace
}  // namespace halvik::tls
