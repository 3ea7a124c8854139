// Completing a version-2 config from the token or access key that the operator signed.
#pragma once

#include "base/error.h"
#include "base/time.h"

#include <string>

namespace halvik::core {

struct Config;

// Opens the config's token (tokenText) and fills the config; checkExpiry=false skips the
// expiry check (reading a stored config).
base::Error openToken(Config& c, const std::string& tokenText, bool checkExpiry);
// Opens the config's access key and fills the config.
base::Error openAccess(Config& c, bool checkExpiry);

}  // namespace halvik::core
