// The service's version text: printed by "version", logged at start-up, returned by "status".
#pragma once

#include <string_view>

namespace halvik::helper {

inline constexpr std::string_view kVersion = "0.4.1";

}  // namespace halvik::helper
