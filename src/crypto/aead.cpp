#include "crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "per_thread.h"

namespace halvik::crypto::aead {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// A ChaCha20-Poly1305 context of one direction with the key it holds.
class keyedContext {
 public:
  explicit keyedContext(bool encrypt) : encrypt_(encrypt) {
    if (!(ctx_ = EVP_CIPHER_CTX_new()) ||
        EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1)
      fatal("cipher set-up");
  }
  ~keyedContext() {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_CTX_free(ctx_);
  }
  keyedContext(const keyedContext&) = delete;
  keyedContext& operator=(const keyedContext&) = delete;

  // The context ready for key and nonce; the key is only set when it changed.
  EVP_CIPHER_CTX* with(const Key& key, const uint8_t* nonce) {
    const bool same = hasKey_ && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, same ? nullptr : key.data(), nonce, encrypt_) != 1)
      fatal("cipher init");
    if (!same) {
      key_ = key;
      hasKey_ = true;
    }
    return ctx_;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Key key_{};
  bool hasKey_ = false;
  bool encrypt_;
};

// Held by pointer so that releaseThreadContexts can free them before the thread ends.
struct sealerTag;
struct openerTag;
std::unique_ptr<keyedContext>& threadSealer() { return base::PerThread<sealerTag, std::unique_ptr<keyedContext>>(); }
std::unique_ptr<keyedContext>& threadOpener() { return base::PerThread<openerTag, std::unique_ptr<keyedContext>>(); }

keyedContext& sealer() {
  auto& s = threadSealer();
  if (!s) s = std::make_unique<keyedContext>(true);
  return *s;
}

keyedContext& opener() {
  auto& o = threadOpener();
  if (!o) o = std::make_unique<keyedContext>(false);
  return *o;
}

// The tag goes straight to the cipher's parameter: EVP_CIPHER_CTX_ctrl would build the same
// parameter list after a translation step of its own.
bool getTag(EVP_CIPHER_CTX* c, uint8_t* tag) {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagLen),
                    OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(c, p) == 1;
}

bool setTag(EVP_CIPHER_CTX* c, uint8_t* tag) {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagLen),
                    OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(c, p) == 1;
}

std::array<uint8_t, 12> nonceOf(uint64_t n) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

}  // namespace

void seal(const Key& key, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> in,
          uint8_t* out) {
  const auto nonce = nonceOf(n);
  EVP_CIPHER_CTX* c = sealer().with(key, nonce.data());
  int len = 0;
  int fin = 0;
  if ((!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) ||
      (!in.empty() && EVP_EncryptUpdate(c, out, &len, in.data(), int(in.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + in.size(), &fin) != 1 ||
      !getTag(c, out + in.size()))
    fatal("ChaCha20-Poly1305 seal");
}

bool open(const Key& key, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> in,
          uint8_t* out) {
  if (in.size() < tagLen) return false;
  const auto nonce = nonceOf(n);
  EVP_CIPHER_CTX* c = opener().with(key, nonce.data());
  const size_t body = in.size() - tagLen;
  std::array<uint8_t, tagLen> tag;
  std::memcpy(tag.data(), in.data() + body, tagLen);  // out may overwrite it in place
  int len = 0;
  if ((!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) ||
      (body && EVP_DecryptUpdate(c, out, &len, in.data(), int(body)) != 1) ||
      !setTag(c, tag.data()))
    return false;
  return EVP_DecryptFinal_ex(c, out + body, &len) == 1;
}

void releaseThreadContexts() {
  threadSealer().reset();
  threadOpener().reset();
}

}  // namespace halvik::crypto::aead
