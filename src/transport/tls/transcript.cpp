#include "transport/tls/transcript.h"

#include <cstdio>
#include <cstdlib>

namespace halvik::tls {

namespace {
void check(int rc) {
  if (rc > 0) return;
  std::fputs("tls: libcrypto hash failed\n", stderr);
  std::abort();
}
}  // namespace

Transcript::Transcript() : ctx_(EVP_MD_CTX_new()) { check(ctx_ ? 1 : 0); }
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::SetHash(const EVP_MD* md) {
  md_ = md;
  check(EVP_DigestInit_ex(ctx_, md, nullptr));
  check(EVP_DigestUpdate(ctx_, pending_.data(), pending_.size()));
  pending_.clear();
}

void Transcript::Add(ByteView message) {
  if (!md_) {
    pending_.insert(pending_.end(), message.begin(), message.end());
    return;
  }
  check(EVP_DigestUpdate(ctx_, message.data(), message.size()));
}

Bytes Transcript::Hash() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  check(copy ? 1 : 0);
  check(EVP_MD_CTX_copy_ex(copy, ctx_));
  Bytes out(EVP_MD_get_size(md_));
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(copy, out.data(), &n));
  EVP_MD_CTX_free(copy);
  return out;
}

void Transcript::ToMessageHash() {
  Bytes h = Hash();
  Bytes msg = {254, 0, 0, static_cast<uint8_t>(h.size())};
  msg.insert(msg.end(), h.begin(), h.end());
  check(EVP_DigestInit_ex(ctx_, md_, nullptr));
  Add(msg);
}

}  // namespace halvik::tls
