// The keys this build of the service carries. Their values are build settings (cmake/keys.cmake);
// callers pass them explicitly to the token functions, so tests can use keys of their own.
#pragma once

#include <string_view>

#include "token/access.h"

namespace halvik::token {

// The operator's Ed25519 public key that verifies access keys entered by the user, as 43
// characters of unpadded base64url; empty when the build sets none.
std::string_view BuiltinOperatorKey();
// The operator's public key to which telemetry is sealed, in the same form; may be empty.
std::string_view BuiltinLogKey();
// The built-in access-key table: entry 1 holds the build's access-key secret.
const AccessKeyTable& BuiltinAccessTable();

}  // namespace halvik::token
