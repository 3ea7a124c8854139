// Placeholder until the REALITY client lands; replace this file with the real dial.
#include "transport/transport.h"

namespace halvik::transport {

base::Result<std::unique_ptr<Conn>> Reality::Dial(const base::Context&) const {
  return base::New("reality: not implemented yet");
}

}  // namespace halvik::transport
