// The operator's account commands over the store: revoking a client key, a subscription's
// devices, and the volume each subscription has used. Output is one JSON object per line.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "base/result.h"
#include "server/store.h"

namespace halvik::server {

// --client PUB: the key is refused from now on by every server on the store.
base::Error revokeCommand(const std::map<std::string, std::string>& o, store& db, std::ostream& out);
// --sub NAME: {"key", "model", "platform", "registered", "seen", "bytes"} per device, oldest first.
base::Error devicesCommand(const std::map<std::string, std::string>& o, store& db, std::ostream& out);
// [--sub NAME]: {"sub", "used_bytes", "volume_mb", "left_mb", "expires"} for one or every subscription
// (volume_mb and left_mb -1 for unlimited).
base::Error usageCommand(const std::map<std::string, std::string>& o, store& db, std::ostream& out);

}  // namespace halvik::server
