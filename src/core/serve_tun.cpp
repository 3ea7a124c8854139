// The packet bridge on the engine's streams.
#include "core/engine.h"
#include "tun/stack.h"

namespace halvik::core {

base::Error Engine::ServeTUN(std::shared_ptr<halvik::tun::Device>, int) {
  return base::New("packet bridge unavailable");
}

}  // namespace halvik::core
