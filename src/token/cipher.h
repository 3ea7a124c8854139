// The AEAD that seals a token to one client key.
#pragma once

#include "base/result.h"
#include "token/primitives.h"

namespace halvik::token {

// ChaCha20-Poly1305 keyed with HKDF-SHA-256 of the X25519 secret of priv and peer, salted with
// salt1 followed by salt2. Both sides call it: the client with the issuer's ephemeral key as
// peer, the issuer with the client's key; the salt is the ephemeral key then the client's key.
base::Result<Aead> cipherFor(ByteView priv, ByteView peer, ByteView salt1, ByteView salt2);

}  // namespace halvik::token
