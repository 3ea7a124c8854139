// The TLS 1.3 key schedule (RFC 8446 section 7): HKDF with labels, the secrets of one
// handshake, traffic keys and Finished values, for the three TLS 1.3 cipher suites.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string_view>

#include "transport/tls/bytes.h"

namespace halvik::tls {

constexpr uint16_t kAes128GcmSha256 = 0x1301;
constexpr uint16_t kAes256GcmSha384 = 0x1302;
constexpr uint16_t kChacha20Poly1305Sha256 = 0x1303;

struct CipherSuite {
  uint16_t id;
  const EVP_MD* (*hash)();
  const EVP_CIPHER* (*aead)();
  size_t keyLen;
  size_t hashLen;
};

// The suite with this code point, or null when it is not a TLS 1.3 suite we implement.
const CipherSuite* FindCipherSuite(uint16_t id);

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
// HKDF-Expand-Label with the "tls13 " prefix.
Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                      size_t length);
Bytes Digest(const EVP_MD* md, ByteView data);

struct TrafficKeys {
  Bytes key;
  Bytes iv;
};
TrafficKeys DeriveTrafficKeys(const CipherSuite& suite, ByteView secret);
// The next generation of a traffic secret ("traffic upd").
Bytes NextTrafficSecret(const CipherSuite& suite, ByteView secret);
// HMAC(finished_key(secret), transcriptHash).
Bytes FinishedVerifyData(const CipherSuite& suite, ByteView secret, ByteView transcriptHash);

// The secrets of one full handshake without a PSK.
class KeySchedule {
 public:
  explicit KeySchedule(const CipherSuite& suite) : suite_(suite) {}
  ~KeySchedule();
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  // Handshake secret from the (EC)DHE or hybrid shared secret; the transcript hash covers
  // ClientHello..ServerHello.
  void SetSharedSecret(ByteView shared, ByteView helloHash);
  // Master secret and application secrets; the hash covers ClientHello..server Finished.
  void SetServerFinished(ByteView finishedHash);

  const Bytes& handshakeSecret() const { return handshakeSecret_; }
  const Bytes& clientHandshakeSecret() const { return clientHs_; }
  const Bytes& serverHandshakeSecret() const { return serverHs_; }
  const Bytes& masterSecret() const { return masterSecret_; }
  const Bytes& clientAppSecret() const { return clientApp_; }
  const Bytes& serverAppSecret() const { return serverApp_; }

 private:
  Bytes derive(ByteView secret, std::string_view label, ByteView hash) const;

  const CipherSuite& suite_;
  Bytes handshakeSecret_, clientHs_, serverHs_;
  Bytes masterSecret_, clientApp_, serverApp_;
};

}  // namespace halvik::tls
