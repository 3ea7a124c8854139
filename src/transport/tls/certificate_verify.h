// The server's CertificateVerify: the signed content and its check against the leaf
// certificate's public key (RFC 8446 section 4.4.3).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "transport/tls/bytes.h"

namespace halvik::tls {

constexpr uint16_t kSchemeEcdsaP256Sha256 = 0x0403;
constexpr uint16_t kSchemeEcdsaP384Sha384 = 0x0503;
constexpr uint16_t kSchemeRsaPssSha256 = 0x0804;
constexpr uint16_t kSchemeRsaPssSha384 = 0x0805;
constexpr uint16_t kSchemeRsaPssSha512 = 0x0806;
constexpr uint16_t kSchemeEd25519 = 0x0807;

// 64 spaces, the server context string, a zero byte and the transcript hash.
Bytes ServerSignedContent(ByteView transcriptHash);

// Checks signature over content with the public key of the DER certificate leaf, under a
// scheme that TLS 1.3 allows for CertificateVerify (ECDSA P-256/P-384, RSA-PSS with an RSA key,
// Ed25519). A scheme the key cannot use fails with illegal_parameter, a bad signature with
// decrypt_error, an unparsable certificate with bad_certificate.
base::Error VerifyServerSignature(ByteView leafDer, uint16_t scheme, ByteView content, ByteView signature);

}  // namespace halvik::tls
