// halvik-server as a systemd service: the unit that runs it as its own unprivileged user with
// the capability to bind low ports, and the operator commands that install and remove it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace halvik::server {

inline constexpr const char* kUnitName = "halvik-server.service";
inline constexpr const char* kUnitDir = "/etc/systemd/system";
inline constexpr const char* kServiceUser = "halvik-server";

struct unitSettings {
  std::string binary;  // absolute path of halvik-server
  std::string config;  // absolute path of its config
  std::string user = kServiceUser;
};

// The unit's text; fails for paths that a unit line cannot hold safely.
base::Result<std::string> serviceUnit(const unitSettings& s);

// "install --config FILE [--unit-dir DIR] [--enable yes|no]": writes the unit into DIR
// (kUnitDir by default); with --enable yes (the default) also creates the service user when
// missing, gives it the config file, reloads systemd and enables and starts the unit. The
// server runs in the config's folder, which it must be able to write (its database and logs).
base::Error installCommand(const std::vector<std::string>& args, std::ostream& out);
// "uninstall [--unit-dir DIR] [--enable yes|no]": stops and disables the unit (with --enable
// yes) and removes its file. The user and the server's files stay.
base::Error uninstallCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace halvik::server
