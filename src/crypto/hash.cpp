/*
 * Builds HMAC and the two-output HKDF on OpenSSL's BLAKE2s-256. hkdf2 chains three hmacBlake2s
 * calls, and hmacBlake2s uses blake2s for its outer hash and to shorten long keys. An OpenSSL
 * failure aborts the process, so callers get a digest and have no error to check.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace halvik::crypto {
namespace {

constexpr size_t blockLen = 64;

[[noreturn]] void fatal() {
  std::fprintf(stderr, "crypto: BLAKE2s failed\n");
  std::abort();
}

}  // namespace

// Part boundaries leave no trace in the digest: {"ab", "c"} and {"a", "bc"} hash alike.
Digest blake2s(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || EVP_DigestInit_ex(c, EVP_blake2s256(), nullptr) != 1) fatal();
  for (auto p : parts)
    if (EVP_DigestUpdate(c, p.data(), p.size()) != 1) fatal();
  Digest d;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, d.data(), &len) != 1 || len != d.size()) fatal();
  EVP_MD_CTX_free(c);
  return d;
}

Digest hmacBlake2s(std::span<const uint8_t> key,
                   std::initializer_list<std::span<const uint8_t>> parts) {
  // Zero-filled, so a shorter key is already padded: a 32-byte key leaves 32 zero bytes.
  std::array<uint8_t, blockLen> k{};
  if (key.size() > blockLen) {
    Digest kd = blake2s({key});
    std::copy(kd.begin(), kd.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<uint8_t, blockLen> ipad, opad;
  for (size_t i = 0; i < blockLen; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || EVP_DigestInit_ex(c, EVP_blake2s256(), nullptr) != 1 ||
      EVP_DigestUpdate(c, ipad.data(), ipad.size()) != 1)
    fatal();
  for (auto p : parts)
    if (EVP_DigestUpdate(c, p.data(), p.size()) != 1) fatal();
  Digest inner;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, inner.data(), &len) != 1) fatal();
  EVP_MD_CTX_free(c);
  // The outer hash covers 64 + 32 = 96 bytes.
  return blake2s({opad, inner});
}

// ikm may be empty, as it is when the handshake splits. The second output hashes the first
// followed by 0x02, 33 bytes in all, so the order of the two calls is fixed.
std::array<Digest, 2> hkdf2(const Digest& chainingKey, std::span<const uint8_t> ikm) {
  const Digest temp = hmacBlake2s(chainingKey, {ikm});
  const uint8_t one = 0x01, two = 0x02;
  const Digest out1 = hmacBlake2s(temp, {{&one, 1}});
  const Digest out2 = hmacBlake2s(temp, {out1, {&two, 1}});
  return {out1, out2};
}

}  // namespace halvik::crypto
