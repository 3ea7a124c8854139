// How this package's dialers are built (internal to transport).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/socket.h"

namespace halvik::transport {

// Dial options with the socket hook installed when Protect is set at the time of the call.
base::DialOptions newDialer();
// The same, bound to local when it is an IP address (otherwise as if local were empty).
base::DialOptions newDialer(std::string_view local);

// A protected TCP connection to address under ctx; the context alone limits the dial.
base::Result<base::Socket> dialTCP(const base::Context& ctx, std::string_view address,
                                   std::string_view local);

}  // namespace halvik::transport
