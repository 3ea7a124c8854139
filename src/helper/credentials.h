// Turning the credentials the user pastes into connection configs.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config.h"

namespace halvik::helper {

// text without any white-space character: tokens and access keys pasted across lines.
std::string withoutWhiteSpace(std::string_view text);

// Imports a token into a copy of c. A version-1 config without an operator key gets operatorKey
// first.
base::Result<core::Config> importToken(std::string_view tokenText, const core::Config& c,
                                       std::string_view operatorKey);

}  // namespace halvik::helper
