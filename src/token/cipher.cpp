#include "token/cipher.h"

#include "token/labels.h"

namespace halvik::token {

base::Result<Aead> cipherFor(ByteView priv, ByteView peer, ByteView salt1, ByteView salt2) {
  auto secret = x25519(priv, peer);
  if (!secret) return secret.error();
  Bytes salt(salt1.begin(), salt1.end());
  salt.insert(salt.end(), salt2.begin(), salt2.end());
  auto key = hkdfSha256(*secret, salt, kTokenKeyInfo);
  if (!key) return key.error();
  return Aead(*key);
}

}  // namespace halvik::token
