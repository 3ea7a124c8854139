// Starting the bridge's tasks without letting a failed thread creation escape as an exception.
#pragma once

#include <functional>
#include <thread>

#include "base/waitgroup.h"

namespace halvik::tun {

// Runs fn on a detached thread counted in wg (Done after fn). False, and fn not run, when the
// system has no thread to give (the caller then drops the work).
bool spawn(base::WaitGroup& wg, std::function<void()> fn);

// Starts fn on t, to be joined by the caller; false when no thread could be made.
bool startThread(std::thread& t, std::function<void()> fn);

}  // namespace halvik::tun
