// Parsers of the handshake messages a TLS 1.3 client receives. Each checks the whole structure
// and fails with the alert that RFC 8446 names for the fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "transport/tls/bytes.h"
#include "transport/tls/client_hello.h"

namespace halvik::tls {

enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

// Largest handshake message accepted (a certificate chain, after decompression included).
constexpr size_t kMaxHandshakeMessage = 256 * 1024;

// SHA-256("HelloRetryRequest"), the random of a HelloRetryRequest.
extern const uint8_t kRetryRandom[32];

struct ServerHello {
  bool retry = false;           // a HelloRetryRequest
  ByteView random;
  ByteView sessionIdEcho;
  uint16_t suite = 0;
  uint16_t version = 0;         // from supported_versions; 0 when absent
  uint16_t group = 0;           // key_share: the server's group, or the HRR's selected group
  ByteView keyExchange;         // ServerHello only
  bool hasKeyShare = false;
  ByteView cookie;              // HelloRetryRequest only
  bool hasCookie = false;
};
// body: the message without its 4-byte header.
base::Result<ServerHello> ParseServerHello(ByteView body);

struct EncryptedExtensions {
  std::string alpn;  // the selected protocol, empty for none
  bool alps = false;
};
// Every extension must answer one the client offered, and at most once.
base::Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body, const HelloOffer& offer);

// The certificate_list of a Certificate message: DER certificates, leaf first.
base::Result<std::vector<ByteView>> ParseCertificate(ByteView body);
// The Certificate message body inside a brotli CompressedCertificate (RFC 8879).
base::Result<Bytes> DecompressCertificate(ByteView body);

struct CertificateVerify {
  uint16_t scheme = 0;
  ByteView signature;
};
base::Result<CertificateVerify> ParseCertificateVerify(ByteView body);

// Checks the structure of a NewSessionTicket (which the client then ignores).
base::Error CheckNewSessionTicket(ByteView body);
// The update_requested flag of a KeyUpdate.
base::Result<bool> ParseKeyUpdate(ByteView body);

}  // namespace halvik::tls
