// The "install" and "uninstall" modes: the helper registered with the service manager.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/host.h"
#include "platform/service_manager.h"

namespace halvik::helper {

inline constexpr const char* kServiceName = "HalvikHelper";

// The registration of the helper running from binaryPath: "Halvik", automatic start, restarts
// after 2, 5 and 30 s, failures forgotten after a day.
platform::ServiceRegistration serviceRegistration(std::string binaryPath);

// Registers the running program as the service (or points the existing one at it) and starts
// it.
base::Error install();

// Stops and removes the service, then undoes what its last run left on host, found through
// the state file in dataDir (which is made first, so an untrusted folder is moved aside and
// never read).
base::Error uninstall(platform::Host& host, const std::string& dataDir);

}  // namespace halvik::helper
