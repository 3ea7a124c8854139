// The command-line client of the control socket.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvik::helper {

inline constexpr std::chrono::seconds kCtlConnectTimeout{5};
inline constexpr std::chrono::seconds kCtlExchangeDeadline{60};

// Sends requestText, trimmed of surrounding white space, as one line to the service at
// socketPath and copies everything it answers to out until it closes the connection.
base::Error ctl(std::string_view requestText, std::FILE* out, const std::string& socketPath);

}  // namespace halvik::helper
