// Access rules of the service's files: the data folder and the control socket.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvik::platform {

enum class AccessRule {
  // Full access for the system and administrators, inherited by everything inside; local
  // users may only read and traverse the folder itself.
  DataFolder,
  // Full access for the system, administrators and every local user.
  SocketFile,
};

// The Windows security descriptors (SDDL) of the rules.
inline constexpr std::string_view kDataFolderSDDL =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;IU)";
inline constexpr std::string_view kSocketFileSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;IU)";

// Gives path the access rule. On Linux: the data folder 0711 with group and other bits cleared
// on everything inside; the socket 0666.
base::Error secure(const std::string& path, AccessRule rule);

// Creates the data folder and every missing parent (0700), then gives it its rule. An existing
// folder that someone else may have made is first renamed aside ("<dir>.untrusted-<seconds>")
// and a fresh one is created, so nothing planted in it is read: on Linux one that is a link or
// is not owned by the service's user or is writable by group or others; on Windows one that
// is a reparse point or is owned by anyone but the local system account or the built-in
// administrators. The Windows rule also makes the administrators the folder's owner. On Linux
// it also sets the process's umask to 077 so that files created inside later are owner-only.
base::Error makeDataDir(const std::string& dir);

}  // namespace halvik::platform
