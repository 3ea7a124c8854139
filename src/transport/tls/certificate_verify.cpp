#include "transport/tls/certificate_verify.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "transport/tls/alert.h"

namespace halvik::tls {

namespace {

struct Scheme {
  uint16_t id;
  int keyType;
  const char* curve;  // ECDSA only
  const EVP_MD* (*md)();
  bool pss;
};

constexpr Scheme kSchemes[] = {
    {kSchemeEcdsaP256Sha256, EVP_PKEY_EC, "prime256v1", EVP_sha256, false},
    {kSchemeEcdsaP384Sha384, EVP_PKEY_EC, "secp384r1", EVP_sha384, false},
    {kSchemeRsaPssSha256, EVP_PKEY_RSA, nullptr, EVP_sha256, true},
    {kSchemeRsaPssSha384, EVP_PKEY_RSA, nullptr, EVP_sha384, true},
    {kSchemeRsaPssSha512, EVP_PKEY_RSA, nullptr, EVP_sha512, true},
    {kSchemeEd25519, EVP_PKEY_ED25519, nullptr, nullptr, false},
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Bytes ServerSignedContent(ByteView transcriptHash) {
  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  Bytes out(64 + sizeof kContext + transcriptHash.size(), 0x20);
  std::memcpy(out.data() + 64, kContext, sizeof kContext);  // with its terminating zero
  std::copy(transcriptHash.begin(), transcriptHash.end(), out.begin() + 64 + sizeof kContext);
  return out;
}

base::Error VerifyServerSignature(ByteView leafDer, uint16_t scheme, ByteView content, ByteView signature) {
  const Scheme* s = nullptr;
  for (const auto& c : kSchemes)
    if (c.id == scheme) s = &c;
  if (!s) return Fail(Alert::IllegalParameter, fmt::format("signature scheme {:#06x} not allowed", scheme));

  const unsigned char* p = leafDer.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(leafDer.size())));
  if (!cert || p != leafDer.data() + leafDer.size()) return Fail(Alert::BadCertificate, "unparsable certificate");
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return Fail(Alert::BadCertificate, "certificate without a usable public key");
  if (EVP_PKEY_get_base_id(key) != s->keyType)
    return Fail(Alert::IllegalParameter, "signature scheme does not match the certificate key");
  if (s->curve) {
    char group[64] = {};
    size_t n = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &n) <= 0 || std::string(group) != s->curve)
      return Fail(Alert::IllegalParameter, "signature scheme does not match the certificate curve");
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, s->md ? s->md() : nullptr, nullptr, key) <= 0)
    return Fail(Alert::InternalError, "signature check setup failed");
  if (s->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
                 EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, s->md()) <= 0))
    return Fail(Alert::InternalError, "signature check setup failed");
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size()) != 1)
    return Fail(Alert::DecryptError, "server signature does not verify");
  return {};
}

}  // namespace halvik::tls
