// Protection of TLS 1.3 records with one traffic secret (RFC 8446 section 5.2): the nonce is the
// IV XOR the record sequence number, the additional data the 5-byte record header, and the
// content type travels inside the encrypted part.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "base/error.h"
#include "transport/tls/bytes.h"
#include "transport/tls/key_schedule.h"

namespace halvik::tls {

constexpr size_t kRecordHeaderLen = 5;
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kAeadTagLen = 16;
// Largest protected body: plaintext, content type and up to 255 bytes of expansion.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

class RecordCipher {
 public:
  RecordCipher();
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Keys from a traffic secret; the sequence number restarts at zero.
  void SetSecret(const CipherSuite& suite, ByteView secret);
  bool active() const { return suite_ != nullptr; }
  const CipherSuite* suite() const { return suite_; }
  const Bytes& secret() const { return secret_; }
  uint64_t sequence() const { return seq_; }

  // Appends one protected record (header included) carrying content of the given type;
  // content must be at most kMaxPlaintext bytes.
  void Seal(uint8_t type, ByteView content, Bytes& out);
  // Opens a protected record in place. header is its 5 bytes, body the rest; on success
  // type and content describe the inner plaintext (content points into body).
  base::Error Open(ByteView header, std::span<uint8_t> body, uint8_t& type, ByteView& content);

 private:
  void setKeys(const CipherSuite& suite, const TrafficKeys& keys);
  void nonce(uint8_t out[12]) const;

  EVP_CIPHER_CTX* seal_;
  EVP_CIPHER_CTX* open_;
  const CipherSuite* suite_ = nullptr;
  Bytes secret_;
  uint8_t iv_[12] = {};
  uint64_t seq_ = 0;
};

}  // namespace halvik::tls
