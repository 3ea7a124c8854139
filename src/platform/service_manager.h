// The system's service manager: registering the helper as a service, removing it, and running
// under the manager's control. Windows: the service control manager (windows/). Linux: a
// systemd unit (linux/); systemd runs the foreground "debug" mode, so the running-as-a-service
// half exists on Windows only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"

namespace halvik::platform {

// What the service manager knows about the service.
struct ServiceRegistration {
  std::string name;         // the service's key ("HalvikHelper")
  std::string displayName;  // shown to users
  std::string description;
  std::string binaryPath;   // full path of the program, unquoted
  // Restart delays after the first, second and third failure; the last one also applies to
  // every later failure.
  std::vector<std::chrono::seconds> restartDelays;
  std::chrono::seconds failureCountReset{0};  // the failures are forgotten after this long
};

// Registers the service or, when it exists, stops it and points it at binaryPath leaving its
// other settings alone; sets the recovery actions and starts it.
base::Error installService(const ServiceRegistration& reg);

// Stops and removes the service named name. Fails with the service manager's error when it
// is not installed, and then changes nothing.
base::Error uninstallService(const std::string& name);

// The full path of the running program.
base::Result<std::string> executablePath();

// Whether the service manager started this process.
base::Result<bool> startedByServiceManager();

// --- Running as a service ---

enum class ServiceState { StartPending, Running, StopPending, Stopped };

struct ServiceStatus {
  ServiceState state = ServiceState::StartPending;
  bool acceptsStop = false;  // the stop and shutdown controls
};

enum class ServiceControlKind { Stop, Shutdown, Interrogate, Other };

struct ServiceControl {
  ServiceControlKind kind = ServiceControlKind::Other;
  ServiceStatus current;  // the status last reported, carried by every request
};

// Where the service's handler reports its state.
class ServiceStatusSink {
 public:
  virtual ~ServiceStatusSink() = default;
  virtual void report(const ServiceStatus& status) = 0;
};

// How the handler ended: the framework reports the service stopped with this.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;
};

// The service's control handler: runs until the service stops. Control requests arrive on
// controls in order; the queue is closed when no more will come.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ServiceExit Execute(const std::vector<std::string>& args,
                              base::Queue<ServiceControl>& controls,
                              ServiceStatusSink& status) = 0;
};

// Runs the process as the service name under the service manager until handler returns.
base::Error runService(const std::string& name, ServiceHandler& handler);

}  // namespace halvik::platform
