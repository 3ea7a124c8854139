/*
 * Turns a sealed token back into a Token: size and version tests first, then key agreement and
 * decryption, then the signature, and decoding last, so no Token is returned whose signature did
 * not hold.
 */
#include "token/open.h"

#include "token/cipher.h"
#include "token/decode.h"
#include "token/errors.h"
#include "token/labels.h"
#include "token/signed_message.h"
#include "token/verify.h"

namespace halvik::token {

base::Result<Token> Open(ByteView raw, ByteView clientPriv, ByteView operatorKey, Instant now) {
  // The minimum of 113 is an empty body: 1 version byte, 32 key bytes, 64 of signature and 16 of
  // tag.
  if (raw.size() < kMinTokenSize || raw.size() > kMaxTokenSize) return ErrDamaged;
  if (raw[0] != kTokenVersion) return base::Errorf("token: version {} is not supported", raw[0]);
  if (operatorKey.size() != 32) return ErrOperatorKeySize;
  auto clientPub = x25519Public(clientPriv);
  if (!clientPub) return clientPub.error();

  ByteView version = raw.first(1);
  ByteView ephemeral = raw.subspan(1, 32);
  auto aead = cipherFor(clientPriv, ephemeral, ephemeral, *clientPub);
  // A low-order ephemeral key cannot come from an honest issuer: the token is damaged.
  if (!aead) return ErrDamaged;
  // The version goes in as associated data, so altering that byte fails the tag.
  auto plain = aead->open(Nonce{}, raw.subspan(33), version);
  if (!plain || plain->size() < kSignatureSize) return ErrDamaged;

  ByteView body = ByteView(*plain).first(plain->size() - kSignatureSize);
  ByteView sig = ByteView(*plain).last(kSignatureSize);
  if (base::Error err = verify(body, signedMessage(kTokenLabel, *clientPub, body), sig, operatorKey, now))
    return err;
  auto t = decode(body);
  if (!t) return t.error();
  if (!IsZero(now) && now >= t->Expiry) return ErrExpired;
  return t;
}

}  // namespace halvik::token
