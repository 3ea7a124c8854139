// Version-2 configs: completing a config from the token or access key the operator signed,
// importing a newer token, making a config from an access key, and the registration request.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "token/token.h"

namespace halvik::core {

struct Config;

// Takes the contents of an opened token or access key: serial, expiry, server key, log key and
// the endpoints, from which Server and Transports are rebuilt.
void fill(Config& c, const token::Token& t);

// Opens tokenText (unpadded base64url, trailing "=" tolerated) with the config's client key and
// operator key, stores it in canonical form in Token and fills the config. A zero now skips the
// expiry tests (reading a stored config).
base::Error openToken(Config& c, std::string_view tokenText, token::Instant now);

// Opens the config's access key with the built-in access-key table.
base::Result<token::AccessKey> access(const Config& c, token::Instant now);
// access, then fill; the serial stays 0 so that any token imported later is newer.
base::Error openAccess(Config& c, token::Instant now);

// A copy of c completed from a newly issued token; c itself is left as it is. A token older than
// the one c holds is refused; the same serial is accepted.
base::Result<Config> ImportToken(const Config& c, std::string_view tokenText,
                                 token::Instant now = token::NowSeconds());

// A new version-2 config with a fresh client key for an access key, verified with operatorKey
// (unpadded base64url).
base::Result<Config> FromAccessKey(std::string_view accessText, std::string_view operatorKey,
                                   token::Instant now = token::NowSeconds());

// The subscription credential sent when registering the device: name, ":" and the secret in
// unpadded base64url.
base::Result<std::string> RegisterRequest(const Config& c);

}  // namespace halvik::core
