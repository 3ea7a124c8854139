#include "transport/tls/record_cipher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transport/tls/alert.h"

namespace halvik::tls {

namespace {

void check(int rc) {
  if (rc > 0) return;
  std::fputs("tls: libcrypto cipher setup failed\n", stderr);
  std::abort();
}

}  // namespace

RecordCipher::RecordCipher() : seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()) {
  check(seal_ && open_ ? 1 : 0);
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

void RecordCipher::SetSecret(const CipherSuite& suite, ByteView secret) {
  TrafficKeys keys = DeriveTrafficKeys(suite, secret);
  setKeys(suite, keys);
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.assign(secret.begin(), secret.end());
  OPENSSL_cleanse(keys.key.data(), keys.key.size());
}

void RecordCipher::setKeys(const CipherSuite& suite, const TrafficKeys& keys) {
  suite_ = &suite;
  seq_ = 0;
  std::memcpy(iv_, keys.iv.data(), sizeof iv_);
  for (EVP_CIPHER_CTX* ctx : {seal_, open_}) {
    check(EVP_CIPHER_CTX_reset(ctx));
    check(EVP_CipherInit_ex(ctx, suite.aead(), nullptr, nullptr, nullptr, ctx == seal_ ? 1 : 0));
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr));
    check(EVP_CipherInit_ex(ctx, nullptr, nullptr, keys.key.data(), nullptr, ctx == seal_ ? 1 : 0));
  }
}

void RecordCipher::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; i++) out[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

void RecordCipher::Seal(uint8_t type, ByteView content, Bytes& out) {
  size_t bodyLen = content.size() + 1 + kAeadTagLen;
  size_t at = out.size();
  out.resize(at + kRecordHeaderLen + bodyLen);
  uint8_t* hdr = out.data() + at;
  hdr[0] = 0x17;
  hdr[1] = 0x03;
  hdr[2] = 0x03;
  hdr[3] = static_cast<uint8_t>(bodyLen >> 8);
  hdr[4] = static_cast<uint8_t>(bodyLen);
  uint8_t* body = hdr + kRecordHeaderLen;
  if (!content.empty()) std::memmove(body, content.data(), content.size());
  body[content.size()] = type;

  uint8_t n[12];
  nonce(n);
  int len = 0;
  check(EVP_CipherInit_ex(seal_, nullptr, nullptr, nullptr, n, 1));
  check(EVP_CipherUpdate(seal_, nullptr, &len, hdr, kRecordHeaderLen));
  check(EVP_CipherUpdate(seal_, body, &len, body, static_cast<int>(content.size() + 1)));
  check(EVP_CipherFinal_ex(seal_, body + len, &len));
  check(EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, body + content.size() + 1));
  seq_++;
}

base::Error RecordCipher::Open(ByteView header, std::span<uint8_t> body, uint8_t& type,
                               ByteView& content) {
  if (body.size() < kAeadTagLen + 1) return Fail(Alert::DecodeError, "protected record too short");
  if (body.size() > kMaxCiphertext) return Fail(Alert::RecordOverflow, "protected record too long");
  size_t cipherLen = body.size() - kAeadTagLen;
  uint8_t n[12];
  nonce(n);
  int len = 0;
  check(EVP_CipherInit_ex(open_, nullptr, nullptr, nullptr, n, 0));
  check(EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, body.data() + cipherLen));
  check(EVP_CipherUpdate(open_, nullptr, &len, header.data(), static_cast<int>(header.size())));
  check(EVP_CipherUpdate(open_, body.data(), &len, body.data(), static_cast<int>(cipherLen)));
  if (EVP_CipherFinal_ex(open_, body.data() + len, &len) <= 0)
    return Fail(Alert::BadRecordMac, "record authentication failed");
  seq_++;
  // Strip the zero padding; the last non-zero byte is the real content type.
  size_t end = cipherLen;
  while (end > 0 && body[end - 1] == 0) end--;
  if (end == 0) return Fail(Alert::UnexpectedMessage, "protected record without content type");
  type = body[end - 1];
  if (end - 1 > kMaxPlaintext) return Fail(Alert::RecordOverflow, "record plaintext too long");
  content = ByteView(body.data(), end - 1);
  return {};
}

}  // namespace halvik::tls
