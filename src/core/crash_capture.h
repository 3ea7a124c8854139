// Writing the process's fatal-error report to a file: the platform part of crash capture.
#pragma once

#include <string>

#include "base/error.h"

namespace halvik::core {

// Creates path anew, empty and readable and writable by the owner only, and makes it where the
// process writes what it knows (the fatal signal or exception and a backtrace) when it dies of
// a fatal error; the process then dies as it would have. A later call moves the report to its
// own path.
base::Error captureCrashes(const std::string& path);

}  // namespace halvik::core
