/*
 * Undoes the last run's routes and DNS first, then opens the logs, and installs the socket hook
 * last.
 */
#include "helper/startup.h"

#include "core/engine.h"
#include "host/net_state.h"
#include "host/state_file.h"

namespace halvik::helper {

void startUp(helper& h) {
  host::cleanupLeftovers(*h.set.host, host::StatePath(h.set.dataDir));
  auto logs = core::OpenLogs(h.set.dataDir, "", h.set.logKey);
  if (logs.ok()) h.logs = std::move(*logs);
  host::installProtect(h.set.host);
}

}  // namespace halvik::helper
