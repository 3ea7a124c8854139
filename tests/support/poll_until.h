// Polling a condition for tests that wait on other threads or processes.
#pragma once

#include <functional>
#include <thread>

#include "base/time.h"

namespace halvik::testing {

// Checks cond, and again every `every`, until it holds (true) or limit has passed (false).
inline bool pollUntil(const std::function<bool()>& cond, base::Duration limit, base::Duration every) {
  const base::Time until = base::Now() + limit;
  while (!cond()) {
    if (base::Now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace halvik::testing
