// The engine's events and its collector.
#include "core/engine.h"

namespace halvik::core {

void Engine::openTelemetry() { logs = o.Logs; }

void Engine::event(const std::string&, base::JSON) {}

base::Result<std::shared_ptr<telemetry::Collector>> OpenLogs(const std::string&, const std::string&,
                                                            const std::string&) {
  return base::New("logs unavailable");
}

void Engine::statsLoop() {}
void Engine::uploadLoop() {}
void Engine::catchCrashes() {}

}  // namespace halvik::core
