// Runs another program to its end, without a shell.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace halvik::platform {

// Runs argv (argv[0] looked up in PATH) with standard input from /dev/null and returns what it
// wrote to standard output. A program that cannot start, or that ends with a signal or a
// non-zero exit code, is an error naming the program and carrying its standard error.
base::Result<std::string> runProgram(const std::vector<std::string>& argv);

}  // namespace halvik::platform
