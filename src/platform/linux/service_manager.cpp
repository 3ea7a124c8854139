// The service manager on Linux: systemd, through the helper's unit file.
#include "platform/service_manager.h"

#include <filesystem>

#include "platform/linux/systemd_unit.h"

namespace halvik::platform {

namespace fs = std::filesystem;

base::Error installService(const ServiceRegistration& reg) { return installUnit(reg, systemdSettings()); }

base::Error uninstallService(const std::string& name) { return uninstallUnit(name, systemdSettings()); }

base::Result<std::string> executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errno(ec.value(), "readlink /proc/self/exe");
  return p.string();
}

base::Result<bool> startedByServiceManager() { return false; }

base::Error runService(const std::string& name, ServiceHandler&) {
  return base::Errorf("service {}: systemd runs the \"debug\" mode on this platform", name);
}

}  // namespace halvik::platform
