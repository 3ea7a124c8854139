// The helper's one way out, shared by the service's stop and shutdown controls and by the
// stop signals of the "debug" mode.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "helper/listen.h"

namespace halvik::helper {

class Shutdown {
 public:
  explicit Shutdown(std::shared_ptr<Listening> l) : l_(std::move(l)) {}

  // Closes the control socket and removes its file, so that no new request is taken (requests
  // being handled finish on their own), then takes the tunnel down with reason the way "stop"
  // does (engine stopped, host changes undone). Runs once: a later call returns at once, a
  // concurrent one once the first is done.
  void run(std::string_view reason);

 private:
  std::shared_ptr<Listening> l_;
  std::once_flag once_;
};

}  // namespace halvik::helper
