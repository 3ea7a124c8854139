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

// Whether two keys are equal, in time independent of where they differ.
bool sameKey(const Key& a, const Key& b) {
  uint64_t diff = 0;
  for (size_t i = 0; i < a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// A ChaCha20-Poly1305 context of one direction with the key it holds.
//
// Once a message has been finished, the next one needs only its nonce. EVP_CipherInit_ex would
// set it at the cost of a parameter exchange of its own (the IV length, asked per call); the
// cipher's fixed-IV parameter takes all 12 nonce bytes in one step, and the cipher derives the
// next message's Poly1305 key from them when its first bytes arrive. An opener's tag to check
// travels in the same parameter list. A message left unfinished (an open that failed before its
// tag was checked) leaves the context to a full initialisation.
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

  // The context ready for a message under key and nonce, for an opener with the tag that the
  // message must match (null for a sealer); the key is only set when it changed. Null when the
  // cipher refuses the tag.
  EVP_CIPHER_CTX* with(const Key& key, uint8_t* nonce, uint8_t* tag) {
    const bool same = hasKey_ && sameKey(key_, key);
    const bool reuse = same && finished_;
    finished_ = false;
    if (reuse && setParams(nonce, tag)) return ctx_;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, same ? nullptr : key.data(), nonce, encrypt_) != 1)
      fatal("cipher init");
    if (!same) {
      key_ = key;
      hasKey_ = true;
    }
    return !tag || setParams(nullptr, tag) ? ctx_ : nullptr;
  }

  // The message begun by with() has passed its final step (whatever the tag check said).
  void finished() { finished_ = true; }

 private:
  // Sets the nonce and the tag, each where given, in one call.
  bool setParams(uint8_t* nonce, uint8_t* tag) {
    OSSL_PARAM p[3];
    size_t n = 0;
    if (nonce)
      p[n++] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, nonceLen);
    if (tag) p[n++] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagLen);
    p[n] = OSSL_PARAM_construct_end();
    return EVP_CIPHER_CTX_set_params(ctx_, p) == 1;
  }

  static constexpr size_t nonceLen = 12;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Key key_{};
  bool hasKey_ = false;
  bool finished_ = false;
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

// The tag comes straight from the cipher's parameter: EVP_CIPHER_CTX_ctrl would build the same
// parameter list after a translation step of its own.
bool getTag(EVP_CIPHER_CTX* c, uint8_t* tag) {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagLen),
                    OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(c, p) == 1;
}

std::array<uint8_t, 12> nonceOf(uint64_t n) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

}  // namespace

void seal(const Key& key, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> in,
          uint8_t* out) {
  auto nonce = nonceOf(n);
  keyedContext& k = sealer();
  EVP_CIPHER_CTX* c = k.with(key, nonce.data(), nullptr);
  int len = 0;
  int fin = 0;
  if ((!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) ||
      (!in.empty() && EVP_EncryptUpdate(c, out, &len, in.data(), int(in.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + in.size(), &fin) != 1 ||
      !getTag(c, out + in.size()))
    fatal("ChaCha20-Poly1305 seal");
  k.finished();
}

bool open(const Key& key, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> in,
          uint8_t* out) {
  if (in.size() < tagLen) return false;
  auto nonce = nonceOf(n);
  const size_t body = in.size() - tagLen;
  std::array<uint8_t, tagLen> tag;
  std::memcpy(tag.data(), in.data() + body, tagLen);  // out may overwrite it in place
  keyedContext& k = opener();
  EVP_CIPHER_CTX* c = k.with(key, nonce.data(), tag.data());
  int len = 0;
  if (!c || (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) ||
      (body && EVP_DecryptUpdate(c, out, &len, in.data(), int(body)) != 1))
    return false;
  const bool authentic = EVP_DecryptFinal_ex(c, out + body, &len) == 1;
  k.finished();
  return authentic;
}

void releaseThreadContexts() {
  threadSealer().reset();
  threadOpener().reset();
}

}  // namespace halvik::crypto::aead
