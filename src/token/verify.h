// Signature checks: by the operator key directly, or by a directory key that a directory cert
// signed by the operator key vouches for.
#pragma once

#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "token/primitives.h"

namespace halvik::token {

struct DirectoryCert {
  Key32 Key{};
  Instant Expiry{};
};

// Opens a directory cert: body fields followed by the operator's signature over the
// directory-cert label and the body. A zero now skips the expiry test.
base::Result<DirectoryCert> OpenCert(ByteView cert, ByteView operatorKey, Instant now);

// Checks signature over message with the key body's directory cert names (its last type-6
// field), or with the operator key when body has none.
base::Error verify(ByteView body, ByteView message, ByteView signature, ByteView operatorKey,
                   Instant now);

}  // namespace halvik::token
