// The start-up steps that listen runs once the helper exists and before the control socket
// is opened.
#pragma once

#include "helper/helper.h"

namespace halvik::helper {

// Undoes what a previous run left on the host network (the state file in the data folder),
// opens the telemetry collector in the data folder with the built-in log key and keeps it as
// h.logs (none when it cannot be opened; start-up goes on), and installs the socket hook that
// keeps the helper's own dials outside the tunnel.
void startUp(helper& h);

}  // namespace halvik::helper
