// Running a helper program with arguments (no shell) and taking its standard output.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace halvik::platform {

// Runs argv[0] (looked up in PATH) and returns its standard output; a failure to start it or an
// exit status other than 0 is an error that carries the program's standard error.
base::Result<std::string> runCommand(const std::vector<std::string>& argv);

}  // namespace halvik::platform
