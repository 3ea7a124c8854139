// The service's log file in the data folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace halvik::helper {

// A log file larger than this is deleted when the service starts.
inline constexpr uint64_t kMaxLogAtStart = 4u << 20;

// "helper.log" in the data folder.
std::string LogPath(const std::string& dataDir);

// Sends the log to the log file in dataDir: makes the data folder, deletes a log file larger
// than kMaxLogAtStart, then appends to it (created 0600). On an error the log stays where it
// was.
base::Error openLog(const std::string& dataDir);

}  // namespace halvik::helper
