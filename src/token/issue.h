// The operator's side: making tokens, access keys and directory certs. Bodies are written with
// the same field numbers decode reads, and every credential is checked by the same rules before
// it is sealed, so nothing is issued that a client would refuse.
#pragma once

#include <string>

#include "base/result.h"
#include "token/primitives.h"
#include "token/token.h"

namespace halvik::token {

// An Ed25519 signing key: the 32-byte seed and its public key.
struct SigningKey {
  Key32 Private{};
  Key32 Public{};
};
// An X25519 key pair.
struct KeyPair {
  Key32 Private{};
  Key32 Public{};
};
base::Result<SigningKey> NewSigningKey();
base::Result<KeyPair> NewKeyPair();

// The field encoding of a token body (fields 1 to 6; Expiry written unless it is 1970).
Bytes encodeBody(const Token& t);
// An access-key body: the token fields followed by the subscription's name and secret.
Bytes encodeAccessBody(const AccessKey& ak);

// A directory cert for directoryKey until expiry, signed by the operator.
base::Result<Bytes> IssueCert(const Key32& directoryKey, Instant expiry, const SigningKey& op);

// A token for the client whose X25519 public key is clientPub, signed by signer: the operator
// key itself, or a directory key whose cert is in t.Cert.
base::Result<Bytes> IssueToken(const Token& t, const Key32& clientPub, const SigningKey& signer);

// Sign and seal a body as it is, without checking it: the last step of IssueToken and
// IssueAccessKey, open for tools and tests that need a credential with an unusual body.
base::Result<Bytes> sealToken(ByteView body, const Key32& clientPub, const SigningKey& signer);
base::Result<std::string> sealAccessKey(ByteView body, const SigningKey& signer, uint8_t keyNumber,
                                        const Key32& tableKey);

// An access key text (bare unpadded base64url, without the "halvik://sub/" prefix) sealed under
// entry keyNumber of an access-key table whose key is tableKey.
base::Result<std::string> IssueAccessKey(const AccessKey& ak, const SigningKey& signer,
                                         uint8_t keyNumber, const Key32& tableKey);

}  // namespace halvik::token
