// The helper as a systemd service: the unit file, written, enabled and removed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/service_manager.h"

namespace halvik::platform {

inline constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";

// Where and how units are installed.
struct SystemdSettings {
  std::string unitDir;        // the folder of the unit file
  bool useSystemctl = false;  // reload, enable, start and stop through systemctl
  int version = 0;            // systemd's version; 0 when unknown
};

// From the environment: HALVIK_UNIT_DIR, when set and not empty, replaces the unit folder and
// leaves systemctl alone (systemd does not look there); otherwise the default folder, with
// systemctl when systemd runs (/run/systemd/system exists) and its version from
// "systemctl --version".
SystemdSettings systemdSettings();

// The unit file's name for the service: name followed by ".service".
std::string unitFileName(const std::string& name);

// The unit of a new installation. ExecStart runs the binary's "debug" mode; Restart=on-failure
// with the first restart delay. systemd 254 and later also space the restarts out towards the
// last delay (RestartSteps, RestartMaxDelaySec); older ones keep the first delay throughout.
base::Result<std::string> unitText(const ServiceRegistration& reg, int systemdVersion);

// An existing unit with its ExecStart and restart settings replaced by those of reg (added to
// its [Service] section when missing) and every other line kept as it was.
base::Result<std::string> updatedUnitText(std::string_view existing, const ServiceRegistration& reg,
                                          int systemdVersion);

// install: writes the unit (a new one, or the existing one updated; stopped first), then
// reloads, enables and starts it when s.useSystemctl.
base::Error installUnit(const ServiceRegistration& reg, const SystemdSettings& s);

// uninstall: fails without a change when the unit file is absent; otherwise stops and
// disables it when s.useSystemctl, removes the file and reloads.
base::Error uninstallUnit(const std::string& name, const SystemdSettings& s);

}  // namespace halvik::platform
