// Threads that nobody joins.
#pragma once

#include <functional>

#include "base/error.h"

namespace halvik::base {

// Runs fn on a new thread that is detached from its start. Detaching a running std::thread
// instead is unsound with mingw-w64's winpthreads: a thread that has already returned when it is
// detached gives its record back for reuse while its own exit still writes to it, so that a
// thread started next may run another's function, run one twice, or never run its own. An
// error, and fn not run, when the system gives no thread.
Error StartDetached(std::function<void()> fn);

}  // namespace halvik::base
