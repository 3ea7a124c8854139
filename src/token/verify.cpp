/*
 * Decides which key must have signed a credential and checks the signature with it. verify looks
 * for a directory cert in the body; OpenCert checks that cert against the operator key, and the
 * key it names then replaces the operator's.
 */
#include "token/verify.h"

#include <algorithm>
#include <optional>

#include "token/errors.h"
#include "token/fields.h"
#include "token/labels.h"
#include "token/signed_message.h"

namespace halvik::token {

base::Result<DirectoryCert> OpenCert(ByteView cert, ByteView operatorKey, Instant now) {
  if (cert.size() < kSignatureSize || operatorKey.size() != 32) return ErrCertNotSigned;
  ByteView body = cert.first(cert.size() - kSignatureSize);
  ByteView sig = cert.last(kSignatureSize);
  // The signature is checked before any field is read, so parsing sees just what the operator
  // signed.
  if (!ed25519Verify(operatorKey, signedMessage(kDirectoryCertLabel, {}, body), sig))
    return ErrCertNotSigned;

  std::optional<Bytes> key;
  uint64_t expiry = 0;
  base::Error err = fields(body, [&](uint8_t type, ByteView v) -> base::Error {
    if (type == cert_field::kKey) key = Bytes(v.begin(), v.end());
    if (type == cert_field::kExpiry) {
      auto n = uintOf(v);
      if (!n) return n.error();
      expiry = *n;
    }
    return {};
  });
  // Zero doubles as "no expiry field", so a cert without one is refused.
  if (err || !key || key->size() != 32 || expiry == 0 || expiry > kMaxExpiry)
    return ErrCertNotSigned;

  DirectoryCert out;
  std::copy(key->begin(), key->end(), out.Key.begin());
  out.Expiry = Instant(std::chrono::seconds(static_cast<int64_t>(expiry)));
  if (!IsZero(now) && now >= out.Expiry) return ErrCertExpired;
  return out;
}

base::Error verify(ByteView body, ByteView message, ByteView signature, ByteView operatorKey,
                   Instant now) {
  std::optional<ByteView> cert;
  // A damaged body fails later in decode; only the cert matters here.
  (void)fields(body, [&](uint8_t type, ByteView v) -> base::Error {
    if (type == field::kCert) cert = v;
    return {};
  });
  // Declared out here because signer is just a view, and dc ends with its block.
  Key32 directoryKey{};
  ByteView signer = operatorKey;
  if (cert) {
    auto dc = OpenCert(*cert, operatorKey, now);
    if (!dc) return dc.error();
    directoryKey = dc->Key;
    signer = directoryKey;
  }
  if (!ed25519Verify(signer, message, signature)) return ErrBadSignature;
  return {};
}

}  // namespace halvik::token
