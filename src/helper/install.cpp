/*
 * Registers the helper as a service and removes it again. Both modes stop at the first step that
 * reports an error, so a failed removal leaves the host's network state untouched.
 */
#include "helper/install.h"

#include "host/state_file.h"
#include "platform/access.h"

namespace halvik::helper {

using std::chrono::seconds;

platform::ServiceRegistration serviceRegistration(std::string binaryPath) {
  return platform::ServiceRegistration{
      .name = kServiceName,
      .displayName = "Halvik",
      .description = "Connects this computer through Halvik.",
      .binaryPath = std::move(binaryPath),
      .restartDelays = {seconds(2), seconds(5), seconds(30)},
      .failureCountReset = seconds(86400),
  };
}

base::Error install() {
  auto exe = platform::executablePath();
  if (!exe.ok()) return exe.error();
  return platform::installService(serviceRegistration(*exe));
}

base::Error uninstall(platform::Host& host, const std::string& dataDir) {
  // Comes first so that the service is gone before its host changes are undone.
  if (base::Error err = platform::uninstallService(kServiceName)) return err;
  if (base::Error err = platform::makeDataDir(dataDir)) return err;
  // Returns no status here, so uninstall reports success once this is reached.
  host::cleanupLeftovers(host, host::StatePath(dataDir));
  return {};
}

}  // namespace halvik::helper
