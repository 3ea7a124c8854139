#include "transport/tls/key_schedule.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>

namespace halvik::tls {

namespace {

constexpr CipherSuite kSuites[] = {
    {kAes128GcmSha256, EVP_sha256, EVP_aes_128_gcm, 16, 32},
    {kAes256GcmSha384, EVP_sha384, EVP_aes_256_gcm, 32, 48},
    {kChacha20Poly1305Sha256, EVP_sha256, EVP_chacha20_poly1305, 32, 32},
};

// libcrypto fails here only when out of memory or misused; neither can be handled usefully.
void check(int rc) {
  if (rc > 0) return;
  std::fputs("tls: libcrypto key derivation failed\n", stderr);
  std::abort();
}

}  // namespace

const CipherSuite* FindCipherSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int n = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr));
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int n = 0;
  // HKDF-Extract is HMAC(salt, ikm); an empty salt means HashLen zero bytes.
  Bytes zeros(out.size(), 0);
  ByteView key = salt.empty() ? ByteView(zeros) : salt;
  check(HMAC(md, key.data(), static_cast<int>(key.size()), ikm.data(), ikm.size(), out.data(), &n) !=
        nullptr);
  return out;
}

Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                      size_t length) {
  Bytes info;
  ByteWriter w(info);
  w.u16(static_cast<uint16_t>(length));
  size_t at = w.open(1);
  static constexpr std::string_view kPrefix = "tls13 ";
  w.bytes({reinterpret_cast<const uint8_t*>(kPrefix.data()), kPrefix.size()});
  w.bytes({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  w.close(at, 1);
  at = w.open(1);
  w.bytes(context);
  w.close(at, 1);

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(length);
  size_t outLen = length;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) > 0 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, md) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.data(), static_cast<int>(secret.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &outLen) > 0;
  EVP_PKEY_CTX_free(ctx);
  check(ok ? 1 : 0);
  return out;
}

TrafficKeys DeriveTrafficKeys(const CipherSuite& suite, ByteView secret) {
  return {HkdfExpandLabel(suite.hash(), secret, "key", {}, suite.keyLen),
          HkdfExpandLabel(suite.hash(), secret, "iv", {}, 12)};
}

Bytes NextTrafficSecret(const CipherSuite& suite, ByteView secret) {
  return HkdfExpandLabel(suite.hash(), secret, "traffic upd", {}, suite.hashLen);
}

Bytes FinishedVerifyData(const CipherSuite& suite, ByteView secret, ByteView transcriptHash) {
  Bytes key = HkdfExpandLabel(suite.hash(), secret, "finished", {}, suite.hashLen);
  Bytes out(suite.hashLen);
  unsigned int n = 0;
  check(HMAC(suite.hash(), key.data(), static_cast<int>(key.size()), transcriptHash.data(),
             transcriptHash.size(), out.data(), &n) != nullptr);
  return out;
}

KeySchedule::~KeySchedule() {
  for (Bytes* b : {&handshakeSecret_, &clientHs_, &serverHs_, &masterSecret_, &clientApp_, &serverApp_})
    OPENSSL_cleanse(b->data(), b->size());
}

Bytes KeySchedule::derive(ByteView secret, std::string_view label, ByteView hash) const {
  return HkdfExpandLabel(suite_.hash(), secret, label, hash, suite_.hashLen);
}

void KeySchedule::SetSharedSecret(ByteView shared, ByteView helloHash) {
  const EVP_MD* md = suite_.hash();
  Bytes zeros(suite_.hashLen, 0);
  Bytes early = HkdfExtract(md, {}, zeros);
  Bytes emptyHash = Digest(md, {});
  Bytes derived = derive(early, "derived", emptyHash);
  handshakeSecret_ = HkdfExtract(md, derived, shared);
  clientHs_ = derive(handshakeSecret_, "c hs traffic", helloHash);
  serverHs_ = derive(handshakeSecret_, "s hs traffic", helloHash);
}

void KeySchedule::SetServerFinished(ByteView finishedHash) {
  const EVP_MD* md = suite_.hash();
  Bytes derived = derive(handshakeSecret_, "derived", Digest(md, {}));
  Bytes zeros(suite_.hashLen, 0);
  masterSecret_ = HkdfExtract(md, derived, zeros);
  clientApp_ = derive(masterSecret_, "c ap traffic", finishedHash);
  serverApp_ = derive(masterSecret_, "s ap traffic", finishedHash);
}

}  // namespace halvik::tls
