#include "transport/reality_auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

namespace halvik::transport {
namespace {

constexpr size_t kSaltLen = 20;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kTicketLen = 16;

base::Error cryptoError(const char* what) {
  ERR_clear_error();
  return base::New(fmt::format("reality: {} failed", what));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Sets up AES-256-GCM for one message with the nonce and additional data.
base::Error initGcm(EVP_CIPHER_CTX* c, bool seal, const RealityAuthKey& key, std::span<const uint8_t> random,
                    std::span<const uint8_t> aad) {
  const uint8_t* nonce = random.data() + random.size() - kNonceLen;
  int ok = seal ? EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce)
                : EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  int n = 0;
  if (!ok || !EVP_CipherUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())))
    return cryptoError("AES-GCM set-up");
  return {};
}

base::Error checkRandom(std::span<const uint8_t> random) {
  if (random.size() != 32) return base::New(fmt::format("reality: random of {} bytes, want 32", random.size()));
  return {};
}

}  // namespace

base::Result<RealityAuthKey> DeriveRealityAuthKey(std::span<const uint8_t> shared, std::span<const uint8_t> random) {
  if (auto err = checkRandom(random)) return err;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return cryptoError("HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return cryptoError("HKDF");
  char digest[] = "SHA256";
  char info[] = "REALITY";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(shared.data()), shared.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(random.data()), kSaltLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  RealityAuthKey key{};
  int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return cryptoError("HKDF");
  return key;
}

base::Result<RealitySessionID> SealRealitySessionID(const RealityAuthKey& key, std::span<const uint8_t> random,
                                                    std::span<const uint8_t> zeroedHello, const RealityTicket& t) {
  if (auto err = checkRandom(random)) return err;
  std::array<uint8_t, kTicketLen> plain{};
  for (int i = 0; i < 4; i++) plain[4 + i] = static_cast<uint8_t>(t.unixTime >> (24 - 8 * i));
  std::copy(t.shortID.begin(), t.shortID.end(), plain.begin() + 8);

  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return cryptoError("AES-GCM set-up");
  if (auto err = initGcm(c.get(), true, key, random, zeroedHello)) return err;
  RealitySessionID out{};
  int n = 0, fin = 0;
  if (!EVP_EncryptUpdate(c.get(), out.data(), &n, plain.data(), kTicketLen) ||
      !EVP_EncryptFinal_ex(c.get(), out.data() + n, &fin) ||
      !EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + kTicketLen))
    return cryptoError("AES-GCM seal");
  return out;
}

base::Result<RealityTicket> OpenRealitySessionID(const RealityAuthKey& key, std::span<const uint8_t> random,
                                                 std::span<const uint8_t> zeroedHello,
                                                 std::span<const uint8_t> sessionID) {
  if (auto err = checkRandom(random)) return err;
  if (sessionID.size() != kTicketLen + kTagLen)
    return base::New(fmt::format("reality: session ID of {} bytes, want 32", sessionID.size()));
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return cryptoError("AES-GCM set-up");
  if (auto err = initGcm(c.get(), false, key, random, zeroedHello)) return err;
  std::array<uint8_t, kTicketLen> plain{};
  int n = 0, fin = 0;
  uint8_t tag[kTagLen];
  std::copy(sessionID.begin() + kTicketLen, sessionID.end(), tag);
  if (!EVP_DecryptUpdate(c.get(), plain.data(), &n, sessionID.data(), kTicketLen) ||
      !EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) ||
      EVP_DecryptFinal_ex(c.get(), plain.data() + n, &fin) != 1) {
    ERR_clear_error();
    return base::New("reality: session ID does not open");
  }
  if (plain[0] | plain[1] | plain[2] | plain[3]) return base::New("reality: session ID has a non-zero prefix");
  RealityTicket t;
  for (int i = 0; i < 4; i++) t.unixTime = t.unixTime << 8 | plain[4 + i];
  std::copy(plain.begin() + 8, plain.end(), t.shortID.begin());
  return t;
}

RealityCertMAC RealityCertificateMAC(const RealityAuthKey& key, std::span<const uint8_t> ed25519Public) {
  RealityCertMAC mac{};
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), ed25519Public.data(), ed25519Public.size(),
       mac.data(), &len);
  return mac;
}

}  // namespace halvik::transport
