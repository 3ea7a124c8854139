// The requests to stop that reach a program running in the foreground: SIGINT and SIGTERM on
// Linux; Ctrl+C, Ctrl+Break and the console's close, log-off and shutdown events on Windows.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace halvik::platform {

// From now on every such request calls onStop with its name ("SIGTERM", "ctrl-c", ...) on a
// thread of the platform's, instead of ending the process; the program ends once it is done.
// Call before starting any other thread: on Linux the signals are blocked in the calling
// thread, and threads started later inherit that.
base::Error watchStopSignals(std::function<void(const std::string& name)> onStop);

}  // namespace halvik::platform
