// Start-up of the control socket and its accept loop.
#pragma once

#include <memory>

#include "base/result.h"
#include "base/socket.h"
#include "helper/helper.h"

namespace halvik::helper {

struct Listening {
  std::shared_ptr<helper> h;
  base::Listener listener;
};

// Prepares the data folder and its access rule, creates the helper, replaces any stale socket
// file and listens on the control socket, which every local user may use. Fails, leaving the
// socket file alone, when another helper answers on it.
// The start-up steps (startUp) run once no other helper was found. listen() takes this
// machine's settings.
base::Result<Listening> listen(settings s);
base::Result<Listening> listen();

// Accepts connections and runs each exchange in a thread of its own, at most 64 at once (the
// next connection waits in the listen backlog until one ends). Returns silently once the
// listener is closed; a lasting accept failure is logged and ends the loop, while a passing
// shortage (descriptors, memory) is logged and retried after a pause.
void serve(std::shared_ptr<helper> h, base::Listener& listener);

}  // namespace halvik::helper
