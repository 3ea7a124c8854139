// Opening a token issued to one client key.
#pragma once

#include "base/result.h"
#include "token/token.h"

namespace halvik::token {

inline constexpr size_t kMinTokenSize = 113;
inline constexpr size_t kMaxTokenSize = 2900;
inline constexpr uint8_t kTokenVersion = 1;

// Decrypts raw (version byte, the issuer's ephemeral X25519 key, sealed body and signature) with
// the client's X25519 private key, checks the signature against operatorKey (directly or through
// the body's directory cert) and decodes the body. A zero now skips the expiry tests.
base::Result<Token> Open(ByteView raw, ByteView clientPriv, ByteView operatorKey, Instant now);

}  // namespace halvik::token
