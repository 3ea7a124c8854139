#include "crypto/aead.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvik::crypto::aead {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// One context per direction and cipher, created once per thread with its cipher set; each call
// only sets key and nonce.
class threadContexts {
 public:
  threadContexts() {
    for (auto*& c : ctx_)
      if (!(c = EVP_CIPHER_CTX_new())) fatal("EVP_CIPHER_CTX_new");
    if (EVP_EncryptInit_ex(ctx_[0], EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx_[1], EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx_[2], EVP_chacha20(), nullptr, nullptr, nullptr) != 1)
      fatal("cipher set-up");
  }
  ~threadContexts() {
    for (auto* c : ctx_) EVP_CIPHER_CTX_free(c);
  }
  threadContexts(const threadContexts&) = delete;
  threadContexts& operator=(const threadContexts&) = delete;

  EVP_CIPHER_CTX* sealer() { return ctx_[0]; }
  EVP_CIPHER_CTX* opener() { return ctx_[1]; }
  EVP_CIPHER_CTX* stream() { return ctx_[2]; }

 private:
  std::array<EVP_CIPHER_CTX*, 3> ctx_{};
};

threadContexts& contexts() {
  thread_local threadContexts c;
  return c;
}

std::array<uint8_t, 12> nonceOf(uint64_t n) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

}  // namespace

void seal(const Key& key, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> in,
          uint8_t* out) {
  EVP_CIPHER_CTX* c = contexts().sealer();
  const auto nonce = nonceOf(n);
  int len = 0;
  int fin = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) ||
      (!in.empty() && EVP_EncryptUpdate(c, out, &len, in.data(), int(in.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + in.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(tagLen), out + in.size()) != 1)
    fatal("ChaCha20-Poly1305 seal");
}

bool open(const Key& key, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> in,
          uint8_t* out) {
  if (in.size() < tagLen) return false;
  EVP_CIPHER_CTX* c = contexts().opener();
  const auto nonce = nonceOf(n);
  const size_t body = in.size() - tagLen;
  std::array<uint8_t, tagLen> tag;
  std::memcpy(tag.data(), in.data() + body, tagLen);  // out may overwrite it in place
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) ||
      (body && EVP_DecryptUpdate(c, out, &len, in.data(), int(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(tagLen), tag.data()) != 1)
    return false;
  return EVP_DecryptFinal_ex(c, out + body, &len) == 1;
}

void chacha20(const Key& key, uint32_t counter, std::span<const uint8_t, 12> nonce,
              std::span<uint8_t> out) {
  EVP_CIPHER_CTX* c = contexts().stream();
  std::array<uint8_t, 16> iv;  // OpenSSL's layout: counter little-endian, then the nonce
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  std::memset(out.data(), 0, out.size());
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(c, out.data(), &len, out.data(), int(out.size())) != 1)
    fatal("ChaCha20");
}

}  // namespace halvik::crypto::aead
