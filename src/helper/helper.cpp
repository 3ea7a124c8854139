/*
 * Ends the watchdog under mu, then waits with mu released, so a watchdog taking mu can finish.
 */
#include "helper/helper.h"

namespace halvik::helper {

helper::helper(settings s) : set(std::move(s)) {}

helper::~helper() {
  {
    std::lock_guard lock(mu);
    if (watchEnd) watchEnd->Set();
  }
  watchers->Wait();
}

std::shared_ptr<tunnelEngine> helper::current() {
  std::lock_guard lock(mu);
  return engine;
}

}  // namespace halvik::helper
