#include "token/issue.h"

#include "token/access.h"
#include "base/base64url.h"
#include "token/cipher.h"
#include "token/decode.h"
#include "token/errors.h"
#include "token/fields.h"
#include "token/labels.h"
#include "token/open.h"
#include "token/signed_message.h"

namespace halvik::token {
namespace {

uint64_t unixSeconds(Instant t) { return static_cast<uint64_t>(t.time_since_epoch().count()); }

Bytes encodeEndpoint(const Endpoint& ep) {
  Bytes b;
  appendField(b, endpoint_field::kAddr, ep.Addr);
  if (!ep.Transports.empty()) appendField(b, endpoint_field::kTransports, ep.Transports);
  if (ep.UDPPort != 0) appendUintField(b, endpoint_field::kUDPPort, static_cast<uint64_t>(ep.UDPPort));
  if (ep.RealityPub) appendField(b, endpoint_field::kRealityPub, *ep.RealityPub);
  for (const std::string& sni : ep.SNIs) appendField(b, endpoint_field::kSNI, sni);
  if (ep.ShortID) appendField(b, endpoint_field::kShortID, *ep.ShortID);
  return b;
}

base::Error checkIssuable(const Token& t) {
  if (base::Error err = check(t)) return err;
  if (t.Expiry < Instant{} || unixSeconds(t.Expiry) > kMaxExpiry) return ErrBadExpiry;
  return {};
}

// Body followed by the signature over label, key and body.
base::Result<Bytes> signedPlaintext(ByteView body, std::string_view label, ByteView key,
                                    const SigningKey& signer) {
  auto sig = ed25519Sign(signer.Private, signedMessage(label, key, body));
  if (!sig) return sig.error();
  Bytes out(body.begin(), body.end());
  out.insert(out.end(), sig->begin(), sig->end());
  return out;
}

}  // namespace

base::Result<SigningKey> NewSigningKey() {
  SigningKey k;
  if (base::Error err = randomBytes(k.Private)) return err;
  auto pub = ed25519Public(k.Private);
  if (!pub) return pub.error();
  k.Public = *pub;
  return k;
}

base::Result<KeyPair> NewKeyPair() {
  KeyPair k;
  if (base::Error err = randomBytes(k.Private)) return err;
  auto pub = x25519Public(k.Private);
  if (!pub) return pub.error();
  k.Public = *pub;
  return k;
}

Bytes encodeBody(const Token& t) {
  Bytes b;
  appendUintField(b, field::kSerial, t.Serial);
  if (t.Expiry != Instant{}) appendUintField(b, field::kExpiry, unixSeconds(t.Expiry));
  appendField(b, field::kServerKey, t.ServerKey);
  if (t.LogKey) appendField(b, field::kLogKey, *t.LogKey);
  for (const Endpoint& ep : t.Endpoints) appendField(b, field::kEndpoint, encodeEndpoint(ep));
  if (t.Cert) appendField(b, field::kCert, *t.Cert);
  return b;
}

Bytes encodeAccessBody(const AccessKey& ak) {
  Bytes b = encodeBody(ak.Token);
  appendField(b, field::kSub, ak.Sub);
  appendField(b, field::kSecret, ak.Secret);
  return b;
}

base::Result<Bytes> IssueCert(const Key32& directoryKey, Instant expiry, const SigningKey& op) {
  if (expiry <= Instant{} || unixSeconds(expiry) > kMaxExpiry)
    return base::New("token: directory cert expiry must be within 1 to 2^40");
  Bytes body;
  appendField(body, cert_field::kKey, directoryKey);
  appendUintField(body, cert_field::kExpiry, unixSeconds(expiry));
  return signedPlaintext(body, kDirectoryCertLabel, {}, op);
}

base::Result<Bytes> sealToken(ByteView body, const Key32& clientPub, const SigningKey& signer) {
  auto plain = signedPlaintext(body, kTokenLabel, clientPub, signer);
  if (!plain) return plain.error();
  auto eph = NewKeyPair();
  if (!eph) return eph.error();
  auto aead = cipherFor(eph->Private, clientPub, eph->Public, clientPub);
  if (!aead) return aead.error();
  Bytes raw{kTokenVersion};
  auto sealed = aead->seal(Nonce{}, *plain, raw);
  if (!sealed) return sealed.error();
  raw.insert(raw.end(), eph->Public.begin(), eph->Public.end());
  raw.insert(raw.end(), sealed->begin(), sealed->end());
  return raw;
}

base::Result<std::string> sealAccessKey(ByteView body, const SigningKey& signer, uint8_t keyNumber,
                                        const Key32& tableKey) {
  auto plain = signedPlaintext(body, kAccessKeyLabel, {}, signer);
  if (!plain) return plain.error();
  Nonce nonce{};
  if (base::Error err = randomBytes(nonce)) return err;
  Bytes raw{kAccessKeyVersion, keyNumber};
  auto sealed = Aead(tableKey).seal(nonce, *plain, raw);
  if (!sealed) return sealed.error();
  raw.insert(raw.end(), nonce.begin(), nonce.end());
  raw.insert(raw.end(), sealed->begin(), sealed->end());
  return base::EncodeBase64URL(raw);
}

base::Result<Bytes> IssueToken(const Token& t, const Key32& clientPub, const SigningKey& signer) {
  if (base::Error err = checkIssuable(t)) return err;
  auto raw = sealToken(encodeBody(t), clientPub, signer);
  if (raw && raw->size() > kMaxTokenSize)
    return base::Errorf("token: {} bytes, at most {}", raw->size(), kMaxTokenSize);
  return raw;
}

base::Result<std::string> IssueAccessKey(const AccessKey& ak, const SigningKey& signer,
                                         uint8_t keyNumber, const Key32& tableKey) {
  if (base::Error err = checkIssuable(ak.Token)) return err;
  if (ak.Sub.empty() || ak.Secret.size() < kMinSecretSize)
    return ErrNoSubscription;
  auto text = sealAccessKey(encodeAccessBody(ak), signer, keyNumber, tableKey);
  // Unpadded base64url holds 3 bytes in every 4 characters.
  if (text && text->size() * 3 / 4 > kMaxAccessKeySize)
    return base::Errorf("token: access key of {} bytes, at most {}", text->size() * 3 / 4,
                        kMaxAccessKeySize);
  return text;
}

}  // namespace halvik::token
