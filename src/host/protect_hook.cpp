// protect as the transport layer's socket hook.
#include "host/net_state.h"
#include "transport/transport.h"

namespace halvik::host {

void installProtect(std::shared_ptr<platform::Host> host) {
  transport::Protect = [host = std::move(host)](uintptr_t socket) { return protect(*host, socket); };
}

}  // namespace halvik::host
